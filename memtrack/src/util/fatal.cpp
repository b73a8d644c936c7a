#include "util/fatal.h"

#include <atomic>

namespace vantelo::memtrack {

namespace {
constinit std::atomic<FatalHook> FATAL_HOOK{nullptr};
}  // namespace

void set_fatal_hook(FatalHook hook) noexcept { FATAL_HOOK.store(hook, std::memory_order_release); }

void fatal(const std::string& message) {
  // Pairs with the release store in set_fatal_hook().
  if (FatalHook hook = FATAL_HOOK.load(std::memory_order_acquire)) hook(message);
  throw InternalError(message);
}

}  // namespace vantelo::memtrack
