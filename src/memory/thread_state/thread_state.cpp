/*
 * Holds the per-thread tracking state and picks the count at which a thread's sampling begins. A
 * thread start mixes a process-wide seed and sequence number into an offset below the threshold
 * and stores it through ThreadState::enable_tracking, which accepts only a NotTracking thread.
 * Seed and sequence are shared through relaxed atomics; the state itself belongs to its thread.
 */
#include "memory/thread_state/thread_state.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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

ThreadState ThreadState::enable_tracking(ThreadState s, uint32_t start) {
  if (!(s == not_tracking())) {
    panics::panic("assertion `left == right` failed\n  left: " + s.debug_string() + "\n right: NotTracking");
  }
  return tracking(start);
}

namespace {

// 0 until seeded. The sequence number makes every start of the process a
// different draw from the same seed.
constinit std::atomic<uint64_t> SAMPLING_SEED{0};
constinit std::atomic<uint64_t> SAMPLING_SEQUENCE{0};

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t sampling_seed() {
  uint64_t seed = SAMPLING_SEED.load(std::memory_order_relaxed);
  if (seed != 0) [[likely]]
    return seed;
  uint64_t fresh = 0;
  if (::getrandom(&fresh, sizeof fresh, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof fresh)) {
    // No entropy yet (very early boot): time and place still differ per run.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    fresh = splitmix64(uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 32) ^ uint64_t(::getpid()) ^
                       reinterpret_cast<uintptr_t>(&fresh));
  }
  if (fresh == 0) fresh = 1;  // 0 means "not seeded"
  // The first seed stored wins; a racing thread uses it too.
  SAMPLING_SEED.compare_exchange_strong(seed, fresh, std::memory_order_relaxed);
  return SAMPLING_SEED.load(std::memory_order_relaxed);
}

}  // namespace

uint32_t random_sampling_start() {
  const uint64_t n = SAMPLING_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
  // The threshold is 2^20, so the mask keeps the low 20 bits and gives 0 to 1048575. Mixing n
  // first keeps neighbouring sequence numbers from feeding in nearly equal values.
  return static_cast<uint32_t>(splitmix64(sampling_seed() ^ splitmix64(n)) & (SAMPLING_THRESHOLD - 1));
}

void seed_sampling_starts(uint64_t seed) {
  // Seed 0 is stored as 1, because 0 would make the next draw seed itself from the kernel; seeds 0
  // and 1 thus give the same starts.
  SAMPLING_SEED.store(seed == 0 ? 1 : seed, std::memory_order_relaxed);
  SAMPLING_SEQUENCE.store(0, std::memory_order_relaxed);
}

void enable_tracking_on_thread_start() {
  THREAD_STATE = ThreadState::enable_tracking(THREAD_STATE, random_sampling_start());
}

void enable_tracking_on_thread_start_at(uint32_t start) {
  THREAD_STATE = ThreadState::enable_tracking(THREAD_STATE, start);
}

// The volatile copy forces a real read of the thread-local, which the compiler could otherwise
// drop.
void initialize_thread_local() { [[maybe_unused]] volatile ThreadState s = THREAD_STATE; }

void reinitialize_THREAD_STATE() { THREAD_STATE = ThreadState::not_tracking(); }

}  // namespace vantelo::memory

// The guard is disarmed rather than released, so its increment is not undone: on a tracked thread,
// outer guards still alive bring the counter back to 0, not the tag to Tracking. A NotTracking
// thread is left as it is.
void vantelo::panics::stop_tracking_this_thread_forever() noexcept {
  memory::NoTracking::forever(memory::prevent_tracking());
}
