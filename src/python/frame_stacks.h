#pragma once
// The frames source of Python call stacks (VANTELO_STACKS=frames, CPython
// 3.11 on): no evaluation hook; a stack is read from the interpreter's own
// frames when one is needed, which is at a sampled allocation (the
// allocating thread's own stack) and at a sampler tick (every thread's).
//
// The stacks read the same as the hook's: the outermost
// THREAD_STACK_ENTRIES frames of every Python function's frame (the
// evaluator's own shim frames left out), each with the byte offset of its
// current instruction; suspended generators and coroutines are not on a
// thread's chain, running ones are, under their caller.
//
// Functions: a code object carries its id in the code-object extra slot
// reserved at initialisation (eval_hook.h), as with the hook. The slot dies
// with its code object, so a new code object at a freed one's address is
// never taken for it, and no code object is kept alive. The slot can only be
// written safely under the interpreter lock at a point where the interpreter
// may allocate (_PyCode_SetExtra allocates through the interpreter's own
// allocator, which must not be re-entered from inside malloc). So:
//   - a code object found without an id is identified on the spot from its
//     immutable fields (name, file, first line, line table: the same id and
//     announcement the hook would make), without calling the interpreter;
//   - and an identification pass is queued (Py_AddPendingCall, at most one
//     queued at a time): at the interpreter's next safe point, under the
//     lock, it gives every code object on every thread's chain its slot, so
//     later samples of those functions cost one slot read.
// Other threads' frames are read through the fault-free MemoryReader only;
// a code object without an id is identified there from its fields as read
// (texts and line table, validated by their types; announced once per id by
// the sampler), and the pass is queued too. From 3.12 on the pass runs on
// whichever thread runs Python next; 3.11 runs it on the main thread only,
// when that runs Python code: until then (a main thread blocked in join())
// the other threads' functions are identified from their fields, once per
// tick and function, which costs the sampler reads but never a wrong id.
//
// The sampler keeps, between ticks, the pages it read (and reads them again
// at the next tick in a few batched reads) and each thread's stack: a
// thread that has not run since the last tick (the same thread state and
// innermost frame, and the same CPU time to the ns) is not read again.
//
// A thread without the interpreter lock reads its slot arrays directly
// while ours is the only code-object slot handed out (no array can then
// move); when another tool has one too, an array may be moved by a thread
// that holds the lock, and the slots are read through the fault-free reader.
//
// Forked children inherit the source with everything else.
#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

#include "python/callstack_types.h"

namespace vantelo::python {

// Whether this build can read frames (3.11 on).
bool frames_source_available() noexcept;
// Makes the functions below the process's stack source (stack_source.h).
void activate_frames_source() noexcept;

// The calling thread's stack, read from its own frames; with or without the
// interpreter lock (the thread's own frames cannot change while it is in
// here). None when the thread has no Python thread state or no Python frame.
// Never calls into the interpreter. Allocates: callers hold a NoTracking
// guard.
std::optional<Callstack> current_thread_frames_callstack();

// Every Python thread's stack, by kernel thread id, in the interpreter's
// thread-list order; threads with no Python frame and threads kept out of
// the samples are left out, and a stack that changed under the read beyond
// what can be validated is dropped. Any thread, without the lock. May panic
// (failpoint "perf_get_callstacks"); allocates.
std::vector<std::pair<pid_t, Callstack>> all_threads_frames_callstacks();

}  // namespace vantelo::python
