/*
 * Maps kernel state letters to thread states, refines runnable ones by CPU use, and averages
 * per-state counts when timeline slices merge.
 */
#include "performance/timeline/thread_status.h"

namespace vantelo::performance {

ThreadStatus thread_status_from_letter(char letter) {
  switch (letter) {
    case 'R':
      return ThreadStatus::Running;
    case 'S':
      return ThreadStatus::Waiting;
    case 'D':
      return ThreadStatus::Uninterruptible;
    default:
      return ThreadStatus::Other;
  }
}

ThreadStatus python_thread_status(ThreadStatus from_letter, const std::optional<CpuUse>& use) {
  // A wall time of zero gives no share to judge by, so the letter stands.
  if (from_letter != ThreadStatus::Running || !use || use->wall_us == 0) return from_letter;
  // Doubling avoids the rounding of wall_us / 2, and the cut is strict: 20 of 40 stays Running, 19
  // becomes WaitingForCpu.
  return use->cpu_us * 2 < use->wall_us ? ThreadStatus::WaitingForCpu : ThreadStatus::Running;
}

ThreadStatusCounts MeanThreadStatusCount::summarize(std::span<ThreadStatusCounts> run, TimelineRng&) const {
  VANTELO_ASSERT(!run.empty(), "This should never fail because period is never zero");
  ThreadStatusCounts sum;
  for (const ThreadStatusCounts& value : run) {
    for (std::size_t slot = 0; slot < THREAD_STATUS_COUNT; ++slot) sum.slots[slot] += value.slots[slot];
  }
  const auto length = static_cast<float>(run.size());
  for (float& slot : sum.slots) slot /= length;
  return sum;
}

}  // namespace vantelo::performance
