#pragma once
// Every symbol the preloaded library exports, in one list. The linker's
// version script is generated from it at configure time (src/CMakeLists.txt),
// the start-up check walks it, and a test compares it with the built
// library's dynamic symbol table: a symbol cannot be exported without being
// listed here, nor listed without being defined.
//
// Adding an entry point: define it with VANTELO_EXPORT, add it to one of the
// lists below.

#define VANTELO_EXPORT extern "C" __attribute__((visibility("default")))

// C library functions replaced for the whole process. Each also has a
// definition further down the search order (the C library's), which the
// replacement may call.
#define VANTELO_INTERPOSED_SYMBOLS(X) \
  X(malloc)                           \
  X(calloc)                           \
  X(realloc)                          \
  X(reallocarray)                     \
  X(free)                             \
  X(posix_memalign)                   \
  X(aligned_alloc)                    \
  X(memalign)                         \
  X(valloc)                           \
  X(pvalloc)                          \
  X(mmap)                             \
  X(mmap64)                           \
  X(munmap)                           \
  X(pthread_create)                   \
  X(execve)                           \
  X(execv)                            \
  X(execvp)                           \
  X(execvpe)                          \
  X(posix_spawn)                      \
  X(posix_spawnp)

// CPython functions replaced where the interpreter calls them through its
// shared library's symbol table (python/interpreter_exit.cpp). An interpreter
// linked into its executable, or a program that is not Python, has no
// definition after this one: the replacement then does nothing.
#define VANTELO_PYTHON_INTERPOSED_SYMBOLS(X) X(PyInterpreterState_Delete)

// The library's own entry points: the Python modules' initialisers, and the
// hooks that tests and diagnostics call with ctypes.
#define VANTELO_OWN_SYMBOLS(X)         \
  X(vantelo_mmap_impl)                 \
  X(vantelo_get_current_line_number)   \
  X(vantelo_assert_frame_correct)      \
  X(vantelo_get_callstack_fingerprint) \
  X(PyInit__vantelo_setup)             \
  X(PyInit__vantelo_jobs)              \
  X(PyInit__vantelo_fork)              \
  X(PyInit__vantelo_child_ipc)

namespace vantelo::exports {

// Checks, once at start-up, that every listed symbol is defined by this
// library itself (not found in a library it depends on) and that every
// interposed one has a definition after it to call. Panics naming the first
// symbol that is not. Allocates (dlopen, dlsym): run it under a NoTracking
// guard, before any other thread of ours exists.
void check_exported_symbols();

}  // namespace vantelo::exports
