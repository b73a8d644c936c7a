/* CPython 3.8: the interpreter state's `eval_frame` field is only reachable
 * through internal headers, which need C11 atomics and so are compiled as C.
 * (Later versions export _PyInterpreterState_SetEvalFrameFunc.) */
#include <Python.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 8

#define Py_BUILD_CORE 1
#include "internal/pycore_pystate.h"

void vantelo_py38_set_eval_frame_func(PyInterpreterState* interpreter, _PyFrameEvalFunction function) {
  interpreter->eval_frame = function;
}

#endif
