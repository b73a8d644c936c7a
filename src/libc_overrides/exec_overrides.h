#pragma once
// Python programs that a profiled job starts with execve (a subprocess of
// the same interpreter, multiprocessing's "spawn" and "forkserver" workers)
// are profiled as children of the job.
//
// The library replaces the exec and spawn entry points. When the program
// started is this process's own interpreter binary (same file), the new
// program's environment gets the preload, the job's IPC directory and a
// start-up hook on its Python path (a sitecustomize that initialises the
// profiler in the child role and then hands over to the program's own
// sitecustomize and Python path). Any other program, and every program when
// following is off (VANTELO_FOLLOW_EXEC=0), starts exactly as asked.
//
// The replaced entry points may run in a child created by vfork, where
// nothing may allocate or lock: they work on stack memory and on values
// prepared once at initialisation.
namespace vantelo::exec_children {

// Prepares the environment additions for this process's Python children.
// Call at the end of a successful initialisation; until then (and in a
// process where profiling is broken) every exec passes through untouched.
void prepare_for_python_children();

// Removes this library from the C library's LD_PRELOAD (unsetting it when
// nothing else is left), so that programs started later with the inherited
// environment run without it, but with the program's own preloads.
void remove_own_preload();

// In a child forked without the Python-level hook, which stops profiling at
// once: a program it execs is still followed (subprocess forks that way).
void keep_following_in_unprofiled_fork_child() noexcept;

}  // namespace vantelo::exec_children
