#include "memory/thread_state/thread_state.h"

#include "panics/panics.h"

namespace vantelo::memory {

__thread ThreadState THREAD_STATE __attribute__((tls_model("initial-exec"))) = {};

std::string ThreadState::debug_string() const {
  switch (tag) {
    case NotTracking:
      return "NotTracking";
    case Tracking:
      return "Tracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) + " }";
    case TemporarilyNotTracking:
      return "TemporarilyNotTracking { unsampled_allocated_bytes: " + std::to_string(unsampled_allocated_bytes) +
             ", additional_no_tracking_counter: " + std::to_string(additional_no_tracking_counter) + " }";
  }
  return "Invalid";
}

ThreadState ThreadState::enable_tracking(ThreadState s) {
  if (!(s == not_tracking())) {
    panics::panic("assertion `left == right` failed\n  left: " + s.debug_string() + "\n right: NotTracking");
  }
  return tracking(0);
}

void enable_tracking_on_thread_start() { THREAD_STATE = ThreadState::enable_tracking(THREAD_STATE); }

void initialize_thread_local() { [[maybe_unused]] volatile ThreadState s = THREAD_STATE; }

void reinitialize_THREAD_STATE() { THREAD_STATE = ThreadState::not_tracking(); }

}  // namespace vantelo::memory
