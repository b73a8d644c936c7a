#pragma once
// Internal failures of the memory tracking core.
//
// This library is built without the preloaded library's failure containment
// (it is linked into the unit tests on its own), so it reports an internal
// failure through one replaceable hook. The preloaded library installs a hook
// that raises its own panic (which marks profiling broken and unwinds to the
// state thread's containment point); without a hook, fatal() throws
// InternalError. Either way fatal() never returns.
#include <stdexcept>
#include <string>

namespace vantelo::memtrack {

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with the failure's message; expected not to return (if it does,
// fatal() throws InternalError itself).
using FatalHook = void (*)(const std::string& message);

// Installs the hook for the whole process. Thread-safe; meant to be called
// once at start-up, before the state thread runs.
void set_fatal_hook(FatalHook hook) noexcept;

[[noreturn]] void fatal(const std::string& message);

}  // namespace vantelo::memtrack
