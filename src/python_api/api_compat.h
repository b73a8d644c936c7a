#pragma once
// The few C API functions whose names or forms differ between the
// interpreters we build for (3.8 to 3.13), each under one name here. The
// frame and code-object layouts are behind frame_compat.h (in the
// frame_layout_*.h files); nothing else tests PY_VERSION_HEX.
//
// Everything here requires the interpreter lock.
#include <Python.h>

namespace vantelo::python::compat {

// Code-object extra slots: the old names are deprecated from 3.12.
inline Py_ssize_t request_code_extra_index() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Eval_RequestCodeExtraIndex(nullptr);
#else
  return _PyEval_RequestCodeExtraIndex(nullptr);
#endif
}

inline int set_code_extra(PyObject* code, Py_ssize_t index, void* value) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Code_SetExtra(code, index, value);
#else
  return _PyCode_SetExtra(code, index, value);
#endif
}

// The pending exception as one object (3.12 keeps it so; before, as a type,
// value and traceback triple, which is what PyErr_Fetch gives).
struct PendingException {
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type = nullptr;
  PyObject* traceback = nullptr;
#endif
  PyObject* value = nullptr;
};

// Takes the pending exception out of the interpreter (all null if none).
inline PendingException fetch_exception() {
  PendingException e;
#if PY_VERSION_HEX >= 0x030C0000
  e.value = PyErr_GetRaisedException();
#else
  PyErr_Fetch(&e.type, &e.value, &e.traceback);
#endif
  return e;
}

// Makes `e` the pending exception again, taking over its references.
inline void restore_exception(PendingException e) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(e.value);
#else
  PyErr_Restore(e.type, e.value, e.traceback);
#endif
}

// Takes the pending exception out of the interpreter as an exception
// instance (normalised; a new reference), or null when none is pending.
inline PyObject* fetch_exception_instance() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

}  // namespace vantelo::python::compat
