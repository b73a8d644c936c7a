// Module _vantelo_setup: vantelo_initialize(mode) and InitializationMode.
#include <Python.h>

#include "exports/exported_symbols.h"
#include "lib/initialization.h"
#include "python_api/pyutil.h"

namespace vantelo::lib {
namespace {

// Instance layout: the object header followed by one byte holding an InitializationMode value.
// mode_new_instance writes it, with values 0 to 2.
struct ModeObject {
  PyObject_HEAD uint8_t value;
};

// Null until the first module initialisation, then a strong reference that is kept, so a repeated
// initialisation reuses the type and its existing instances still pass the type checks.
PyObject* MODE_TYPE = nullptr;

// Indexed by the stored value, so the order must match the enumerators' numbers; the names also
// become the type's attributes.
constexpr const char* MODE_NAMES[] = {"ParentProcessSingleJob", "ParentProcessMultipleJobs", "ChildProcessPostFork"};

// Calls tp_alloc directly because the type's own tp_new always raises. Returns a new reference, or
// null with the exception set.
PyObject* mode_new_instance(uint8_t value) {
  auto* type = reinterpret_cast<PyTypeObject*>(MODE_TYPE);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj != nullptr) reinterpret_cast<ModeObject*>(obj)->value = value;
  return obj;
}

PyObject* mode_repr(PyObject* self) {
  const uint8_t v = reinterpret_cast<ModeObject*>(self)->value;
  return PyUnicode_FromFormat("InitializationMode.%s", MODE_NAMES[v]);
}

PyObject* mode_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<ModeObject*>(self)->value); }

// Modes compare equal to ints, so they must hash like them: the mode with value 2 and the int 2
// both hash to 2.
Py_hash_t mode_hash(PyObject* self) { return reinterpret_cast<ModeObject*>(self)->value; }

PyObject* mode_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long mine = reinterpret_cast<ModeObject*>(self)->value;
  long theirs;
  // The integer reading is tried first.
  if (PyLong_Check(other)) {
    int overflow = 0;
    theirs = PyLong_AsLongAndOverflow(other, &overflow);
    if (theirs == -1 && PyErr_Occurred()) return nullptr;
    // An int too large for a long sets overflow without raising. -1 matches no mode, so comparing
    // with 2**80 yields unequal instead of an error.
    if (overflow != 0) theirs = -1;
  } else if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(MODE_TYPE))) {
    theirs = reinterpret_cast<ModeObject*>(other)->value;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = mine == theirs;
  // Covers both operators: for values 1 and 2, equal is false, so == gives False and != gives
  // True.
  if ((op == Py_EQ) == equal) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

// Without this slot the type would inherit object's constructor, which would hand out zero-filled
// instances that read as ParentProcessSingleJob.
PyObject* mode_tp_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for InitializationMode");
  return nullptr;
}

PyType_Slot MODE_SLOTS[] = {
    {Py_tp_repr, reinterpret_cast<void*>(mode_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(mode_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(mode_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(mode_int)},
    {Py_tp_new, reinterpret_cast<void*>(mode_tp_new)},
    {Py_tp_doc, const_cast<char*>("How the profiler is initialised in this process.")},
    {0, nullptr},
};

PyType_Spec MODE_SPEC = {
    "_vantelo_setup.InitializationMode", sizeof(ModeObject), 0, Py_TPFLAGS_DEFAULT, MODE_SLOTS,
};

PyObject* vantelo_initialize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mode", nullptr};
  PyObject* mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:vantelo_initialize", const_cast<char**>(keywords), &mode)) {
    return nullptr;
  }
  // Guards the cast below. A plain int is rejected here even though it compares equal to a mode.
  if (!PyObject_TypeCheck(mode, reinterpret_cast<PyTypeObject*>(MODE_TYPE))) {
    PyErr_Format(PyExc_TypeError, "argument 'mode': '%s' object cannot be converted to 'InitializationMode'",
                 Py_TYPE(mode)->tp_name);
    return nullptr;
  }
  InitError error{};
  if (!initialize(static_cast<InitializationMode>(reinterpret_cast<ModeObject*>(mode)->value), &error)) {
    PyErr_SetString(error.kind == InitError::Panic ? py::panic_exception_type() : PyExc_RuntimeError,
                    error.message.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef METHODS[] = {
    {"vantelo_initialize", vantelo::py::with_keywords(vantelo_initialize), METH_VARARGS | METH_KEYWORDS,
     "vantelo_initialize(mode)\n--\n\nDo the minimal initialization needed to get logging going. This is called "
     "from Python at start-up."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = vantelo::py::module_def("_vantelo_setup", "Start-up of the profiler.", METHODS);

}  // namespace
}  // namespace vantelo::lib

VANTELO_EXPORT PyObject* PyInit__vantelo_setup() {
  using namespace vantelo::lib;
  vantelo::py::Ref module(PyModule_Create(&MODULE));
  if (!module) return nullptr;
  if (MODE_TYPE == nullptr) {
    MODE_TYPE = PyType_FromSpec(&MODE_SPEC);
    if (MODE_TYPE == nullptr) return nullptr;
    // Needs MODE_TYPE set already, since mode_new_instance allocates from it. The type's
    // attributes hold their own references to the three instances.
    for (uint8_t v = 0; v < 3; ++v) {
      vantelo::py::Ref inst(mode_new_instance(v));
      if (!inst || PyObject_SetAttrString(MODE_TYPE, MODE_NAMES[v], inst.get()) != 0) return nullptr;
    }
  }
  // PyModule_AddObject takes over a reference only on success, so one is added for the module and
  // dropped again on failure; MODE_TYPE keeps its own.
  Py_INCREF(MODE_TYPE);
  if (PyModule_AddObject(module.get(), "InitializationMode", MODE_TYPE) != 0) {
    Py_DECREF(MODE_TYPE);
    return nullptr;
  }
  // The launcher and the tests compare it with the package's version.
  if (PyModule_AddStringConstant(module.get(), "__version__", VANTELO_VERSION_TEXT) != 0) return nullptr;
  PyObject* panic_type = vantelo::py::panic_exception_type();
  if (panic_type == nullptr) return nullptr;
  Py_INCREF(panic_type);
  if (PyModule_AddObject(module.get(), "PanicException", panic_type) != 0) {
    Py_DECREF(panic_type);
    return nullptr;
  }
  // Hands the module reference to the import machinery; the early returns above leave it to the
  // Ref.
  return module.release();
}
