/* CPython 3.10: the interpreter lock's mutex, reached through the runtime
 * state, whose layout is only in internal headers (which need C11 atomics,
 * so this is compiled as C). See interpreter_exit.cpp for why. */
#include <Python.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 10

#define Py_BUILD_CORE 1
#include "internal/pycore_runtime.h"

pthread_mutex_t* vantelo_py310_lock_mutex_if_finalizing(PyInterpreterState* interpreter) {
  if (interpreter != PyInterpreterState_Main()) return NULL;
  if (_PyRuntimeState_GetFinalizing(&_PyRuntime) == NULL) return NULL;
  return &_PyRuntime.ceval.gil.mutex;
}

#endif
