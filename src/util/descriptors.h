#pragma once
// Descriptors the profiler keeps open inside a program that does not know
// about them.
//
// A descriptor opened at the lowest free number collides with a program
// that picks a free number itself and `dup2`s onto it: while our `open` is
// in flight the program's `dup2` fails with EBUSY, and once it has
// succeeded the program silently replaces our file with its own, after
// which we read its data and finally close its descriptor. So the profiler
// opens what it keeps once, moves it far above the numbers programs use,
// and re-uses it instead of opening afresh on every sample.
//
// Kept descriptors are also recorded, so that a forked child (which inherits
// them, but whose profiler state starts afresh) can close them all.
//
// All of that is the fallback. Normally the profiler's threads share a
// descriptor table of their own (native_thread/profiler_files.h): the
// program's table then holds none of our files, at no number, in no count
// against its limit, and no fork or close of the program's ever reaches
// them. A thread in that table cannot write to the program's standard
// streams by number, so what the profiler prints goes through
// write_to_program_stream.
#include <functional>
#include <string_view>

namespace vantelo::util {

// Whether the calling thread uses the profiler's own descriptor table.
// Thread-local; set once when a thread of the profiler starts.
bool in_profiler_table() noexcept;
void set_in_profiler_table(bool value) noexcept;

// Writes `text` whole to the program's standard output (1) or error (2),
// whichever file the program has there now, from any thread. Best effort:
// a stream the program closed gets nothing.
void write_to_program_stream(int stream, std::string_view text) noexcept;
// For Python code run on a profiler thread, which prints through descriptors
// 1 and 2 by number: while one of these lives, 1 and 2 of the profiler's
// table are the program's current standard output and error (and /dev/null
// again after). Nothing on other threads.
class ProgramStreamsForPython {
 public:
  ProgramStreamsForPython() noexcept;
  ~ProgramStreamsForPython();
  ProgramStreamsForPython(const ProgramStreamsForPython&) = delete;
  ProgramStreamsForPython& operator=(const ProgramStreamsForPython&) = delete;

 private:
  bool active_ = false;
};

// A process descriptor of this process, opened in the profiler's table, that
// lets write_to_program_stream reach the program's streams; -1 for none.
void set_program_pidfd(int pidfd) noexcept;

// Moves `fd` to the lowest free number at or above a high floor (half the
// descriptor limit, at most 512) with close-on-exec set, and returns the
// new number; returns `fd` itself when no such number is free.
int move_descriptor_high(int fd) noexcept;

// Runs `fn` with every free descriptor number below the high floor taken
// for the moment, so that what `fn` opens through code that cannot move its
// descriptors afterwards (an event loop's poller, wake-up and timer) lands
// at or above the floor. For start-up only, before the program runs: while
// it lasts, the program's own opens would land high too.
void with_low_descriptors_reserved(const std::function<void()>& fn);

// Records `fd` as kept by the profiler (in the program's table: a thread in
// the profiler's own table records nothing, since a fork copies none of it). A full record (thousands of kept
// descriptors) only means the descriptor is not closed after a fork.
void keep_descriptor(int fd) noexcept;
// Stops recording `fd` without closing it.
void forget_descriptor(int fd) noexcept;
// Forgets `fd` and closes it; call instead of close() for kept descriptors.
// Forgotten before it is closed, so that a fork in between leaves the child
// a descriptor it does not close rather than a number it would close twice.
void release_descriptor(int fd) noexcept;
// In a forked child: closes every descriptor kept in the parent. Async-signal
// safe; the objects that held them must not use their numbers afterwards.
void close_kept_descriptors_after_fork() noexcept;

}  // namespace vantelo::util
