#include "panics/panics.h"

#include <cstdio>

#include "util/descriptors.h"

namespace vantelo::panics {

constinit ProfilingBroken PROFILING_BROKEN;
constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED{false};

void ProfilingBroken::set_broken() {
  stop_tracking_this_thread_forever();
  if (!broken_.load(std::memory_order_relaxed)) {
    broken_.store(true, std::memory_order_release);
  }
}

void install_panic_hook() { PANIC_HANDLER_INITIALIZED.store(true, std::memory_order_release); }

namespace {
// The default report: message and location on standard error.
void default_panic_report(const std::string& message, const std::source_location& where) {
  util::write_to_program_stream(2, std::string("vantelo: internal failure at ") + where.file_name() + ":" +
                                       std::to_string(where.line()) + ": " + message + "\n");
}
}  // namespace

void panic(const std::string& message, std::source_location where) {
  // The hook: mark broken first (pairs with the acquire in is_broken()).
  if (PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire)) {
    PROFILING_BROKEN.set_broken();
  }
  default_panic_report(message, where);
  throw Panic(message);
}

}  // namespace vantelo::panics
