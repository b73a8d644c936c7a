#pragma once
// fork() without execve: the child of a profiled process becomes a profiled
// child of the job.
//
// The Python-level before-fork hook (os.register_at_fork) marks the forking
// thread. In the child, inside fork(), reset_after_fork() sees the mark and
// re-creates every per-process global of the profiler over its old storage
// (the old values are abandoned: another parent thread may have held their
// locks at the moment of the fork, and that thread does not exist here),
// then initialises the profiler again in the child role, which connects it
// to the top-level process.
//
// A fork that did not pass through the hook (a C extension's fork(), a
// subprocess's fork before execve) is expected to exec soon, and may run
// arbitrary code first: such a child stops profiling at once and for good,
// touching no lock, so it can never wait for a lock the fork left held.
#include <string>

namespace vantelo::fork {

// Initialises the profiler again, in the child role, in a forked child whose
// globals were just re-created. True on success; otherwise `error` says why.
// The start-up sequence (a floor above) provides it.
using Reinitialize = bool (*)(std::string* error);

// Registers the Python-level hook and the C-level handlers, which run
// `reinitialize` in a child that keeps profiling. Once per top-level process
// (a forked child inherits both); requires the interpreter lock; panics if
// the hook cannot be registered.
void register_fork_handlers(Reinitialize reinitialize);

// The handlers registered with pthread_atfork.
void after_fork_in_parent_process() noexcept;
void reset_after_fork() noexcept;

// The Python-level hook's body: the calling thread is about to fork and the
// child will keep running this program.
void before_fork_without_execve() noexcept;

}  // namespace vantelo::fork
