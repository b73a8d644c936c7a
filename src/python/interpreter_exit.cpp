// The interpreter's deletion of its own state at exit, replaced where the
// interpreter calls it through its library's symbol table (a shared
// libpython; an interpreter linked into its executable calls its own copy
// and this one is never reached).
//
// CPython 3.10 frees the main interpreter's state at the end of
// finalisation while daemon threads still wait for the interpreter lock. A
// waiting thread wakes every switch interval (5 ms); one that has asked the
// lock's holder to let go and then sees that the interpreter is finalising
// clears its request through the interpreter state it read before waiting,
// which is freed by then: the process dies of SIGSEGV after the program has
// ended, about once in 25 runs of a program with a few busy daemon threads,
// with or without a profiler. Holding the lock's mutex from just before the
// state is freed until the process ends keeps every waiting thread inside
// its wait; nothing takes that mutex after this point except such threads,
// which the process's exit then ends. Other versions keep the main
// interpreter's state for the process's lifetime (3.11 on) or never read it
// there (3.8, 3.9): there the call goes straight on.
#include <Python.h>
#include <dlfcn.h>
#include <pthread.h>

#include "exports/exported_symbols.h"

#if PY_MINOR_VERSION == 10
extern "C" pthread_mutex_t* vantelo_py310_lock_mutex_if_finalizing(PyInterpreterState* interpreter);
#endif

namespace {

using DeleteFn = void (*)(PyInterpreterState*);

DeleteFn next_delete() {
  static const auto next = reinterpret_cast<DeleteFn>(::dlsym(RTLD_NEXT, "PyInterpreterState_Delete"));
  return next;
}

}  // namespace

VANTELO_EXPORT void PyInterpreterState_Delete(PyInterpreterState* interpreter) {
#if PY_MINOR_VERSION == 10
  if (pthread_mutex_t* lock_mutex = vantelo_py310_lock_mutex_if_finalizing(interpreter)) {
    // Never released: see above.
    ::pthread_mutex_lock(lock_mutex);
  }
#endif
  if (DeleteFn next = next_delete()) next(interpreter);
}
