/*
 * Checks the per-thread state that decides whether an allocation is tracked and when one is
 * sampled. Sizes add up until the sampling threshold is reached; then the whole sum is reported
 * and the count restarts at zero. Guards freeze the count while they live and nest through a depth
 * counter. Some tests pass state values through the pure functions, others use the live
 * THREAD_STATE on a thread of its own. Starting offsets come from a seeded generator, so tests
 * that depend on them seed it first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"

namespace vantelo::memory {
namespace {

using TS = ThreadState;

struct SampleCase {
  const char* name;
  TS before;
  uint64_t size;
  uint64_t reported;  // 0: not sampled
  TS after;
};

TEST(ThreadStateSampling, ByteCountingDecision) {
  // The report is the whole sum, not just the threshold: 1000 + 2000000 gives 2001000, and nothing
  // is carried over. In the saturating case 5 + UINT64_MAX would wrap round to 4 and go unsampled,
  // so the sum is held at the maximum.
  const SampleCase cases[] = {
      {"just below the threshold", TS::tracking(0), 1048575, 0, TS::tracking(1048575)},
      {"one byte reaches it", TS::tracking(1048575), 1, 1048576, TS::tracking(0)},
      {"large allocation", TS::tracking(0), 5 * 1024 * 1024, 5242880, TS::tracking(0)},
      {"carries the accumulated bytes", TS::tracking(1000), 2000000, 2001000, TS::tracking(0)},
      {"zero bytes", TS::tracking(7), 0, 0, TS::tracking(7)},
      {"saturating size", TS::tracking(5), UINT64_MAX, UINT64_MAX, TS::tracking(0)},
      {"not tracking", TS::not_tracking(), 5 * 1024 * 1024, 0, TS::not_tracking()},
      {"inside a guard the count is kept", TS::temporarily_not_tracking(123, 0), 2000000, 0,
       TS::temporarily_not_tracking(123, 0)},
  };
  for (const auto& c : cases) {
    // The decision updates the state it is given, so it works on a copy.
    TS s = c.before;
    EXPECT_EQ(TS::should_sample_allocation(s, c.size), c.reported) << c.name;
    EXPECT_EQ(s, c.after) << c.name << ": " << s.debug_string();
  }
}

TEST(ThreadStateSampling, LayoutIsEightBytesWithTagFirst) {
  TS s = TS::temporarily_not_tracking(0x11223344, 0x5566);
  unsigned char bytes[8];
  std::memcpy(bytes, &s, 8);
  // Assembling the bytes by hand fixes their places on a little-endian machine: tag in bytes 0 and
  // 1, guard depth in 2 and 3, byte count in 4 to 7.
  EXPECT_EQ(bytes[0] | (bytes[1] << 8), TS::TemporarilyNotTracking);
  EXPECT_EQ(bytes[2] | (bytes[3] << 8), 0x5566);
  EXPECT_EQ(uint32_t(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (uint32_t(bytes[7]) << 24)), 0x11223344u);
}

TEST(ThreadStateGuards, PureTransitions) {
  struct Case {
    TS in;
    TS incremented;
    TS decremented;
  } cases[] = {
      {TS::not_tracking(), TS::not_tracking(), TS::not_tracking()},
      {TS::tracking(9), TS::temporarily_not_tracking(9, 0), TS::tracking(9)},
      {TS::temporarily_not_tracking(9, 0), TS::temporarily_not_tracking(9, 1), TS::tracking(9)},
      {TS::temporarily_not_tracking(9, 3), TS::temporarily_not_tracking(9, 4), TS::temporarily_not_tracking(9, 2)},
      {TS::temporarily_not_tracking(9, 65535), TS::temporarily_not_tracking(9, 65535),
       TS::temporarily_not_tracking(9, 65534)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TS::increment_prevent_tracking_counter(c.in), c.incremented) << c.in.debug_string();
    EXPECT_EQ(TS::decrement_prevent_tracking_counter(c.in), c.decremented) << c.in.debug_string();
  }
}

// Runs on a fresh thread so the test thread's own state stays NotTracking.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  // Joining here keeps variables captured by reference alive for as long as the thread runs.
  t.join();
}

TEST(ThreadStateGuards, NestedGuardsOnATrackedThread) {
  on_fresh_thread([] {
    // A fixed start of 0 instead of a drawn offset makes the counts below exact.
    enable_tracking_on_thread_start_at(0);
    EXPECT_EQ(sampled_size_or_zero(1000), 0u);
    {
      NoTracking outer = prevent_tracking();
      EXPECT_FALSE(should_track());
      {
        NoTracking inner = prevent_tracking();
        EXPECT_EQ(THREAD_STATE, TS::temporarily_not_tracking(1000, 1));
        // The 5 MiB would reach the threshold by themselves, but inside a guard they are neither
        // reported nor added.
        EXPECT_EQ(sampled_size_or_zero(5 * 1024 * 1024), 0u);
      }
      EXPECT_EQ(THREAD_STATE, TS::temporarily_not_tracking(1000, 0));
    }
    EXPECT_EQ(THREAD_STATE, TS::tracking(1000));
    // The 1000 bytes from before the guards still count: 1000 + 1048576 = 1049576.
    EXPECT_EQ(sampled_size_or_zero(1048576), 1049576u);
  });
}

TEST(ThreadStateGuards, GuardsDoNothingOnAnUntrackedThreadAndForeverSticks) {
  on_fresh_thread([] {
    {
      // Releasing a guard must not switch tracking on for a thread that never had it.
      NoTracking g = prevent_tracking();
      EXPECT_FALSE(should_track());
    }
    EXPECT_EQ(THREAD_STATE, TS::not_tracking());
    enable_tracking_on_thread_start();
    // Takes over the guard so that its end does not bring tracking back.
    NoTracking::forever(prevent_tracking());
    EXPECT_FALSE(should_track());
    EXPECT_EQ(sampled_size_or_zero(10 << 20), 0u);
  });
}

TEST(ThreadStateGuards, EnablingTwiceIsAnAssertionFailure) {
  on_fresh_thread([] {
    enable_tracking_on_thread_start();
    EXPECT_THROW(enable_tracking_on_thread_start(), panics::Panic);
    EXPECT_THROW(TS::enable_tracking(TS::tracking(0)), panics::Panic);
  });
}

TEST(ThreadStateSampling, ThreadsStartAtAReproducibleUniformOffsetBelowTheThreshold) {
  seed_sampling_starts(42);
  std::vector<uint32_t> first;
  for (int i = 0; i < 4096; ++i) first.push_back(random_sampling_start());
  // The same seed must restart the same sequence from its first value.
  seed_sampling_starts(42);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(random_sampling_start(), first[i]) << i;
  // Uniform over [0, threshold): every eighth of the range gets its share.
  int buckets[8] = {};
  for (uint32_t s : first) {
    ASSERT_LT(s, SAMPLING_THRESHOLD);
    ++buckets[s / (SAMPLING_THRESHOLD / 8)];
  }
  // 4096 draws over 8 buckets average 512. The standard deviation is about 21, so a margin of 120
  // leaves ample room.
  for (int b : buckets) EXPECT_NEAR(b, 512, 120);
  seed_sampling_starts(43);
  EXPECT_NE(random_sampling_start(), first[0]);
}

TEST(ThreadStateSampling, TrackingStartsAtTheDrawnOffset) {
  seed_sampling_starts(7);
  const uint32_t expected = random_sampling_start();
  // The draw above moved the generator on, so it is seeded again to give the new thread the same
  // value. This works only because threads share the generator.
  seed_sampling_starts(7);
  on_fresh_thread([&] {
    enable_tracking_on_thread_start();
    EXPECT_EQ(THREAD_STATE, TS::tracking(expected));
    // The first sample carries the offset; the count then restarts at zero.
    EXPECT_EQ(sampled_size_or_zero(SAMPLING_THRESHOLD - expected), SAMPLING_THRESHOLD);
    EXPECT_EQ(THREAD_STATE, TS::tracking(0));
  });
}

// A thread that allocates less than the threshold is sampled with the
// probability its share of the threshold gives, so that many short threads
// add up to what they allocated.
TEST(ThreadStateSampling, ShortThreadsAddUpToWhatTheyAllocated) {
  seed_sampling_starts(1234);
  constexpr int threads = 20000;
  constexpr uint64_t per_thread = 800 * 1024;  // 0.8 MiB in 8 KiB pieces
  uint64_t reported = 0;
  for (int t = 0; t < threads; ++t) {
    // A thread allocates 819200 bytes, so it reaches the threshold only from an offset of at least
    // 229376. That happens with probability 819200 / 1048576 = 0.78, and each report is about 1
    // MiB, so the average comes close to what was allocated.
    TS s = TS::enable_tracking(TS::not_tracking(), random_sampling_start());
    for (uint64_t done = 0; done < per_thread; done += 8192) reported += TS::should_sample_allocation(s, 8192);
  }
  const double expected = double(threads) * per_thread;
  // The margin covers random spread and the overshoot of a report, which can exceed the threshold
  // by up to one 8 KiB piece.
  EXPECT_NEAR(double(reported) / expected, 1.0, 0.02);
}

}  // namespace
}  // namespace vantelo::memory
