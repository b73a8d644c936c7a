/* CPython 3.11 to 3.13: where the interpreter keeps the head of its list of
 * thread states, and its count of code-object extra slots handed out. The
 * interpreter state's layout is only in internal headers (which need C11
 * atomics, so this is compiled as C). See frame_stacks.cpp. */
#define Py_BUILD_CORE 1
#include <Python.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 11

#include "internal/pycore_interp.h"

PyThreadState* const* vantelo_threads_head_field(PyInterpreterState* interpreter) {
  return (PyThreadState* const*)&interpreter->threads.head;
}

const Py_ssize_t* vantelo_code_extra_users_field(PyInterpreterState* interpreter) {
  return &interpreter->co_extra_user_count;
}

#endif
