#include "python_api/pyutil.h"

#include "util/descriptors.h"

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
extern "C" void vantelo_py312_unschedule_collection(PyInterpreterState* interpreter);
#endif

namespace vantelo::py {

bool pause_collection_on_profiler_thread() {
  if (!util::in_profiler_table() || PyErr_Occurred() != nullptr) return false;
#if PY_VERSION_HEX >= 0x030A0000
  bool paused = PyGC_Disable() == 1;
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  // 3.12 runs a collection a program thread has scheduled on the next thread
  // that checks for pending work, turned off or not: this one, as soon as it
  // runs bytecode (a line look-up). 3.13 schedules it on the allocating
  // thread, and earlier versions collect inside the allocation.
  vantelo_py312_unschedule_collection(PyInterpreterState_Get());
#endif
  return paused;
#else
  Ref gc(PyImport_ImportModule("gc"));
  Ref enabled(gc ? PyObject_CallMethod(gc.get(), "isenabled", nullptr) : nullptr);
  bool paused = false;
  if (enabled && PyObject_IsTrue(enabled.get()) == 1) {
    Ref done(PyObject_CallMethod(gc.get(), "disable", nullptr));
    paused = static_cast<bool>(done);
  }
  PyErr_Clear();
  return paused;
#endif
}

void resume_collection() {
#if PY_VERSION_HEX >= 0x030A0000
  PyGC_Enable();
#else
  SavedException saved;
  Ref gc(PyImport_ImportModule("gc"));
  if (gc) Ref done(PyObject_CallMethod(gc.get(), "enable", nullptr));
  PyErr_Clear();
#endif
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("vantelo.PanicException",
                                     "An internal failure of the profiler; profiling is off for this process.",
                                     PyExc_RuntimeError, nullptr);
  }
  return type;
}

Ref take_exception() { return Ref(python::compat::fetch_exception_instance()); }

std::string fetch_exception_text() {
  Ref v = take_exception();
  if (!v) return "unknown error";
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v.get()));
  Ref s(PyObject_Str(v.get()));
  if (!s) {
    PyErr_Clear();
    return "unprintable error";
  }
  const char* text = PyUnicode_AsUTF8(s.get());
  if (text == nullptr) {
    PyErr_Clear();
    return "unprintable error";
  }
  Ref name(PyObject_GetAttrString(t, "__name__"));
  std::string prefix;
  if (name && PyUnicode_Check(name.get())) prefix = std::string(PyUnicode_AsUTF8(name.get())) + ": ";
  PyErr_Clear();
  return prefix + text;
}

PyObject* eval_source(const char* source, PyObject* globals, PyObject* locals) {
  Ref code(Py_CompileString(source, "<string>", Py_file_input));
  if (!code) return nullptr;
  return PyEval_EvalCode(code.get(), globals, locals);
}

bool run_snippet(const char* source, std::string* error) {
  Ref globals(PyDict_New());
  if (!globals) return false;
  // Builtins must be reachable for imports to work.
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return false;
  // One namespace, as a module has: a function the snippet defines must see
  // the names the snippet imported.
  Ref r(eval_source(source, globals.get(), globals.get()));
  if (!r) {
    if (error != nullptr) *error = fetch_exception_text();
    return false;
  }
  return true;
}

}  // namespace vantelo::py
