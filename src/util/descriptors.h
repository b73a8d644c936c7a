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

namespace vantelo::util {

// Moves `fd` to the lowest free number at or above a high floor (half the
// descriptor limit, at most 512) with close-on-exec set, and returns the
// new number; returns `fd` itself when no such number is free.
int move_descriptor_high(int fd) noexcept;

// Records `fd` as kept by the profiler. A full record (thousands of kept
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
