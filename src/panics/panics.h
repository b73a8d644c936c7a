#pragma once
// Failure containment.
//
// An internal failure is a panic: panic() runs the process-wide panic hook
// (which, once install_panic_hook() has run, marks profiling broken for the
// rest of the process and prints the message to standard error) and then
// throws Panic. Panics are caught only at the containment points: the
// state-thread handle's senders, the code-object identification in the frame
// hook, and the Python entry points, which turn them into exceptions. The
// allocator entry points catch nothing and call only panic-free code.
#include <atomic>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantelo::panics {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One-way flag: working -> broken. Never reset, not even after fork.
class ProfilingBroken {
 public:
  constexpr ProfilingBroken() = default;
  // Stops tracking on the calling thread for good, then sets the flag
  // (release; pairs with the acquire in is_broken()).
  void set_broken();
  bool is_broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> broken_{false};
};

// What set_broken() does to the calling thread: stops tracking it for good.
// Defined with the thread-state word (memory/thread_state), the floor above,
// whose own checks panic; touches only that thread-local word.
void stop_tracking_this_thread_forever() noexcept;

extern constinit ProfilingBroken PROFILING_BROKEN;
extern constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED;

// Installs the hook that marks profiling broken on every panic.
void install_panic_hook();

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// Fault injection; see failpoint.cpp.
void failpoint(const char* name);

// Invariant check, on in every build.
#define VANTELO_ASSERT(cond, msg)                                                     \
  do {                                                                                \
    if (!(cond)) [[unlikely]]                                                         \
      ::vantelo::panics::panic(std::string("assertion failed: " #cond ": ") + (msg)); \
  } while (0)

// Checks that exist only in the checked build.
#ifdef VANTELO_CHECKED
#define VANTELO_CHECKED_ASSERT(cond, msg) VANTELO_ASSERT(cond, msg)
#else
#define VANTELO_CHECKED_ASSERT(cond, msg) \
  do {                                    \
  } while (0)
#endif

}  // namespace vantelo::panics
