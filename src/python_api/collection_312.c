/* CPython 3.12: an automatic collection is scheduled for the whole
 * interpreter and run by whichever thread next checks for pending work while
 * running bytecode, even after collection has been turned off. The flag that
 * schedules it is only in internal headers (which need C11 atomics, so this
 * is compiled as C). See pause_collection_on_profiler_thread(). */
#define Py_BUILD_CORE 1
#include <Python.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 12

#include "internal/pycore_interp.h"

void vantelo_py312_unschedule_collection(PyInterpreterState* interpreter) {
  /* The interpreter recomputes its pending-work flag once it finds nothing
   * to do; the program's next allocation schedules the collection again. */
  _Py_atomic_store_relaxed(&interpreter->ceval.gc_scheduled, 0);
}

#endif
