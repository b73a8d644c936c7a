#pragma once
// The profiler's own descriptor table, and the thread every profiler thread
// is started from.
//
// A profiler lives inside a program that counts, lists, closes and dup2s
// onto its descriptors: a file of ours at any number of the program's table
// is one the program may see (a child listing what it inherited), close (a
// daemon's closerange), collide with (a dup2 onto the number we just took)
// or run short of (one per program thread ran a 600-thread job out of
// descriptors). So the profiler's threads use a table of their own.
//
// At start-up (and in a forked child) one thread, the origin, unshares its
// descriptor table with unshare(CLONE_FILES), closes every file the copy
// holds, puts /dev/null at 0, 1 and 2 (so that nothing of ours ever sits
// where stray writes to a standard stream land) and then serves requests:
// it starts the profiler's threads, which share its table because a new
// thread shares the table of the thread that created it, and runs the
// few operations that must create a descriptor for them (the parent's IPC
// server, the checkpoint files). Threads those threads start (the report's
// compression workers) share it too. A fork copies only the forking
// thread's table, which is the program's: a child inherits nothing of ours.
// An exec ends every other thread and the table with them.
//
// Every thread the origin starts also inherits its signal mask, which blocks
// every asynchronous signal: a signal sent to the process is then always
// taken by one of the program's threads, as it would be without us.
//
// Where unsharing is refused (a sandbox's system-call filter), the origin
// still starts the threads, and descriptors fall back to the program's table
// (util/descriptors.h).
#include <functional>

namespace vantelo::native_thread {

// Starts this process's origin thread, if not started. Called at start-up
// before any other profiler thread and, in a forked child, after
// reinitialize_PROFILER_FILES_static. Panics when the thread cannot start.
void start_profiler_files();

// Whether the profiler's threads have a table of their own (false before
// start_profiler_files and in the fallback).
bool profiler_table_is_private();

// Runs `fn` in the profiler's table and returns when it has run: on the
// calling thread if it already uses that table or no origin runs, else on
// the origin. `fn` must not wait for the program or take a lock the caller
// holds. Exceptions from `fn` reach the caller.
void run_in_profiler_table(const std::function<void()>& fn);

// The signals a profiler thread blocks: all but the synchronous ones (a
// fault of the thread itself, which blocking would turn into a kill).
void fill_profiler_signal_mask(void* sigset) noexcept;

// After fork, in the child only: forgets the parent's origin (it does not
// exist here) without touching its locks.
void reinitialize_PROFILER_FILES_static();

}  // namespace vantelo::native_thread
