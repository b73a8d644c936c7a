#pragma once
// What the memory state thread owns: the tracker, the function registry and
// call-stack clean-up, and the fingerprint -> call stack id map. Touched by
// the state thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "memtrack/src/memorytracking/allocation_tracker.h"
#include "state_thread/commands.h"
#include "state_thread/function_registry.h"

template <>
struct std::hash<vantelo::state_thread::CallstackFingerprint> {
  size_t operator()(const vantelo::state_thread::CallstackFingerprint& f) const noexcept {
    return f.hash1 ^ (f.hash2 * 0x9E3779B97F4A7C15ull);
  }
};

namespace vantelo::state_thread {

class FingerprintToCallstackId {
 public:
  // An id registered earlier for the same fingerprint must be the same.
  void register_id(const CallstackFingerprint& fingerprint, uint32_t id);
  std::optional<uint32_t> get_callstack_id(const CallstackFingerprint& fingerprint) const;

 private:
  std::unordered_map<CallstackFingerprint, uint32_t> map_;
};

// The tracked total as of the last command the state thread applied, for
// readers on other threads (the sampler draws memory over time from it).
// Approximate by nature: commands wait in the queue for a moment.
std::uint64_t tracked_bytes_now();
// The highest tracked total at any moment since the last take (or the job's
// reset), and the same with the mark lowered to the total now, for the
// sampler: one take per tick gives each tick the most memory held during it,
// so memory held for less than a tick still reaches the chart. Any thread;
// the sampler is the only one that takes.
std::uint64_t highest_tracked_bytes_since_taken();
std::uint64_t take_highest_tracked_bytes();

struct TrackerState {
  CallstackCleanup callstack_cleanup;
  FingerprintToCallstackId fingerprint_to_callstack_id;
  memtrack::AllocationTracker<HashingFunctionLocations> tracker{HashingFunctionLocations()};
  // When the tracked total first reached its highest value since the job's
  // reset (which is the peak the report shows: only additions raise the
  // total, and the peak is checked before every release); absent while
  // nothing is tracked.
  std::optional<std::chrono::steady_clock::time_point> peak_time;
  std::uint64_t highest_total = 0;
  // The record each resizing thread took out with its last
  // ReallocStartCommand, by (process, token): what a failed resize puts back.
  // At most one per thread that ever resized a recorded block.
  struct TakenForRealloc {
    std::uint64_t address;
    std::uint64_t size;
    std::uint32_t callstack_id;
  };
  std::map<std::pair<ProcessUid, std::uint64_t>, TakenForRealloc> taken_for_realloc;

  // Applies one command (DumpCommand and the memory query included).
  void run(TrackingCommandEnum command);
};

}  // namespace vantelo::state_thread
