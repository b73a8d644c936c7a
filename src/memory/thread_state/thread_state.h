#pragma once
// Per-thread tracking state.
//
// Every thread carries one 8-byte ThreadState in an initial-exec thread-local
// that is zero-initialised (NotTracking), has no destructor and is never
// allocated lazily: reading or writing it never calls the allocator, never
// locks and keeps working while the thread is being torn down. Only the
// owning thread touches its state: no atomics.
//
// Sampling is byte counting: a tracked thread adds up the sizes of the
// allocations it does not report; the allocation that brings the total to
// SAMPLING_THRESHOLD or more is reported with the whole total as its size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "vantelo/util/saturating.h"

namespace vantelo::memory {

inline constexpr uint64_t SAMPLING_THRESHOLD = 1024 * 1024;

// Layout: tag in bytes 0-1, additional_no_tracking_counter in bytes 2-3,
// unsampled_allocated_bytes in bytes 4-7.
struct ThreadState {
  enum Tag : uint16_t { NotTracking = 0, Tracking = 1, TemporarilyNotTracking = 2 };

  uint16_t tag = NotTracking;
  uint16_t additional_no_tracking_counter = 0;  // TemporarilyNotTracking only
  uint32_t unsampled_allocated_bytes = 0;       // Tracking and TemporarilyNotTracking

  static constexpr ThreadState not_tracking() { return {}; }
  static constexpr ThreadState tracking(uint32_t u) { return {Tracking, 0, u}; }
  static constexpr ThreadState temporarily_not_tracking(uint32_t u, uint16_t c) {
    return {TemporarilyNotTracking, c, u};
  }

  // Equality compares the tag and the fields of the variant only.
  friend constexpr bool operator==(const ThreadState& a, const ThreadState& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
      case Tracking:
        return a.unsampled_allocated_bytes == b.unsampled_allocated_bytes;
      case TemporarilyNotTracking:
        return a.unsampled_allocated_bytes == b.unsampled_allocated_bytes &&
               a.additional_no_tracking_counter == b.additional_no_tracking_counter;
      default:
        return true;
    }
  }

  std::string debug_string() const;

  // Pure operations.
  // Asserts NotTracking; the result is Tracking(start).
  static ThreadState enable_tracking(ThreadState s, uint32_t start = 0);
  static constexpr bool should_track(ThreadState s) { return s.tag == Tracking; }
  static constexpr ThreadState increment_prevent_tracking_counter(ThreadState s) {
    switch (s.tag) {
      case Tracking:
        return temporarily_not_tracking(s.unsampled_allocated_bytes, 0);
      case TemporarilyNotTracking:
        return temporarily_not_tracking(s.unsampled_allocated_bytes,
                                        s.additional_no_tracking_counter == UINT16_MAX
                                            ? UINT16_MAX
                                            : uint16_t(s.additional_no_tracking_counter + 1));
      default:
        return s;
    }
  }
  static constexpr ThreadState decrement_prevent_tracking_counter(ThreadState s) {
    if (s.tag != TemporarilyNotTracking) return s;
    if (s.additional_no_tracking_counter == 0) return tracking(s.unsampled_allocated_bytes);
    return temporarily_not_tracking(s.unsampled_allocated_bytes, uint16_t(s.additional_no_tracking_counter - 1));
  }
  // Returns the reported size, or 0 for "no sample" (a sample is never
  // smaller than SAMPLING_THRESHOLD, so 0 is unambiguous), and updates s.
  static constexpr uint64_t should_sample_allocation(ThreadState& s, uint64_t size) {
    if (s.tag != Tracking) return 0;
    // Computed in the machine word; saturate so a huge request still samples.
    const uint64_t total = util::saturating_add<uint64_t>(size, s.unsampled_allocated_bytes);
    if (total >= SAMPLING_THRESHOLD) {
      s = tracking(0);
      return total;
    }
    s = tracking(static_cast<uint32_t>(total));
    return 0;
  }
};
static_assert(sizeof(ThreadState) == 8);
static_assert(std::is_trivially_destructible_v<ThreadState>);
static_assert(std::is_trivially_copyable_v<ThreadState>);

// The calling thread's state.
extern __thread ThreadState THREAD_STATE __attribute__((tls_model("initial-exec")));

// Enables tracking on the calling thread; asserts it was NotTracking.
//
// The thread's count of unsampled bytes starts at a random offset below the
// threshold (random_sampling_start()), not at zero. With a zero start, a
// thread that allocates less than the threshold in its life is never
// sampled, and a thousand threads that each hold 0.9 MiB show nothing. With
// a uniform random start every allocated byte has the same chance of
// bringing a count over the threshold: reports stay one per threshold's worth
// of bytes on average and their sizes add up, in expectation, to the bytes
// allocated, on short-lived threads as on long ones. Past its first sample a
// thread counts from zero exactly as before.
void enable_tracking_on_thread_start();
// The same with a chosen start (below SAMPLING_THRESHOLD).
void enable_tracking_on_thread_start_at(uint32_t start);

// Uniform in [0, SAMPLING_THRESHOLD): a 64-bit mix of a process-wide seed and
// a process-wide sequence number. Lock-free, allocation-free; the first call
// seeds from the kernel's random source unless seed_sampling_starts() came
// first.
uint32_t random_sampling_start();
// Fixes the seed and restarts the sequence, making the starts reproducible.
void seed_sampling_starts(uint64_t seed);

inline bool should_track() { return ThreadState::should_track(THREAD_STATE); }

// The reported size for an allocation of `size` bytes on this thread, or 0
// for "no sample" (a sample is never below the threshold); advances the
// thread's count.
inline uint64_t sampled_size_or_zero(uint64_t size) {
  ThreadState s = THREAD_STATE;
  const uint64_t r = ThreadState::should_sample_allocation(s, size);
  THREAD_STATE = s;
  return r;
}

// A sampled allocation that failed never happened as far as sampling goes:
// puts back the count of unsampled bytes the thread had before it (the
// sampling decision had reset it), keeping the tag and guard nesting. No
// effect on a thread that is not tracked.
inline void restore_unsampled_allocated_bytes(uint32_t unsampled) {
  ThreadState s = THREAD_STATE;
  if (s.tag != ThreadState::NotTracking) {
    s.unsampled_allocated_bytes = unsampled;
    THREAD_STATE = s;
  }
}

void initialize_thread_local();
// In a forked child, on its only thread, before initialisation runs again.
void reinitialize_THREAD_STATE();

// Guard that keeps the calling thread out of tracking while profiler code
// runs on it. Nesting is counted. Move-only.
class [[nodiscard]] NoTracking {
 public:
  NoTracking(NoTracking&& other) noexcept : active_(other.active_) { other.active_ = false; }
  NoTracking& operator=(NoTracking&&) = delete;
  NoTracking(const NoTracking&) = delete;
  ~NoTracking() {
    if (active_) THREAD_STATE = ThreadState::decrement_prevent_tracking_counter(THREAD_STATE);
  }
  // The thread stays out of tracking for the rest of its life.
  static void forever(NoTracking guard) { guard.active_ = false; }

 private:
  friend NoTracking prevent_tracking();
  NoTracking() = default;
  bool active_ = true;
};

inline NoTracking prevent_tracking() {
  THREAD_STATE = ThreadState::increment_prevent_tracking_counter(THREAD_STATE);
  return NoTracking();
}

}  // namespace vantelo::memory
