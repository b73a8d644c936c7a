/*
 * Drives an AllocationTracker through allocations, anonymous mappings, frees and process ends,
 * then checks byte totals, usage per call stack and the peak snapshot. A stack is interned first
 * through id(), and the small number it returns is the position of that stack in the vectors read
 * back by current_usage() and peak_usage(). Adding at a fresh address does not update the peak, so
 * tests bring it up to date through a free, a process end, a replacing add, an explicit check or a
 * combine for the peak. Many tests end with validate(), which throws InternalError when peak,
 * total and records do not fit together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memtrack/src/memorytracking/allocation_tracker.h"

namespace vantelo::memtrack {
namespace {

// Stands in for the function registry: counts its clones.
struct FakeFunctions {
  // Held by pointer so that the copy stored in the tracker and its clones count into one integer,
  // and so that the const cheap_clone() can still increment it.
  std::shared_ptr<int> clones = std::make_shared<int>(0);
  FakeFunctions cheap_clone() const {
    ++*clones;
    return *this;
  }
};

// Two processes let the tests reuse one address in both and show that records are kept per
// process.
constexpr ProcessUid PARENT{100};
constexpr ProcessUid CHILD{200};

// The line is fixed at 1, so two stacks are equal exactly when their function numbers are, and
// equal numbers intern to the same id.
Callstack stack_of(uint64_t function) {
  return Callstack::from_vec({CallSiteId{FunctionId(function), LineNumberInfo::LineNumber(1)}});
}

class TrackerTest : public ::testing::Test {
 protected:
  AllocationTracker<FakeFunctions> tracker{FakeFunctions{}};
  // Interns on first use, so the order of calls fixes the ids: in a fresh tracker id(1) followed
  // by id(2) gives 0 and 1, whatever the function numbers are.
  uint32_t id(uint64_t function) { return tracker.get_callstack_id(stack_of(function)); }
  std::vector<uint64_t> peak_usage() { return tracker.peak_memory_usage().to_std_vector(); }
  std::vector<uint64_t> current_usage() { return tracker.current_memory_usage().to_std_vector(); }
};

// Sizes below 2 GiB are kept exactly. From there on they are kept as a count of MiB, rounded to
// the nearest, and capped at 2^31 - 1 MiB so that the count stays clear of the top bit.
TEST(Allocation, SizeCompressionBoundaries) {
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t TWO_GIB = uint64_t{1} << 31;
  struct Row {
    uint64_t size, decoded;
  } rows[] = {
      {0, 0},
      {1, 1},
      {TWO_GIB - 1, TWO_GIB - 1},  // largest exact size
      {TWO_GIB, TWO_GIB},          // 2048 MiB
      {TWO_GIB + MiB / 2 - 1, TWO_GIB},
      {TWO_GIB + MiB / 2, TWO_GIB + MiB},  // half a MiB rounds up
      {TWO_GIB + 5 * MiB + 3, TWO_GIB + 5 * MiB},
      {(uint64_t{1} << 51) - MiB / 2 - 1, (uint64_t{1} << 51) - MiB},  // largest MiB count (2^31 - 1)
      {(uint64_t{1} << 51) - MiB / 2, (uint64_t{1} << 51) - MiB},      // would round to 2^31 MiB
      {~uint64_t{0}, (uint64_t{1} << 51) - MiB},                       // saturates instead of wrapping
  };
  for (const Row& r : rows) {
    Allocation a(3, r.size);
    EXPECT_EQ(a.size(), r.decoded) << r.size;
    EXPECT_EQ(a.callstack_id, 3u);
  }
  // 2 GiB is 2048 MiB, or 0x800, and the top bit marks the number as MiB rather than bytes.
  EXPECT_EQ(Allocation(0, TWO_GIB).compressed_size, 0x8000'0800u);
}

TEST_F(TrackerTest, InterningGivesDenseIdsAndZeroUsageEntries) {
  EXPECT_EQ(id(10), 0u);
  EXPECT_EQ(id(20), 1u);
  EXPECT_EQ(id(10), 0u);
  // The empty stack is interned like any other and takes the next free id.
  EXPECT_EQ(tracker.get_callstack_id(Callstack()), 2u);
  // Each new id adds a zero entry at once, before any memory is charged to it, so an id can index
  // the vector straight away.
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(*tracker.interner().callstack(1), stack_of(20));
  auto reverse = tracker.interner().get_reverse_map();
  ASSERT_EQ(reverse.size(), 3u);
  EXPECT_EQ(*reverse.at(0), stack_of(10));
}

TEST_F(TrackerTest, LargeAllocationsAreCountedAtTheirRoundedSize) {
  uint32_t a = id(1);
  uint64_t size = (uint64_t{1} << 31) + (1 << 19);  // decodes to 2 GiB + 1 MiB
  tracker.add_allocation(PARENT, 0x1000, size, a);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), (uint64_t{1} << 31) + (1 << 20));
  // The free must give back the same rounded figure that the add counted. Subtracting the
  // requested size instead would leave half a MiB in the total.
  EXPECT_EQ(tracker.free_allocation(PARENT, 0x1000), (uint64_t{1} << 31) + (1 << 20));
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

TEST_F(TrackerTest, PeakIsCheckedBeforeAFree) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(PARENT, 1, 100, a);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);  // growth is not examined on add
  // The total of 100 is compared with the peak before the block is subtracted; a check afterwards
  // would see 0 and miss it.
  EXPECT_EQ(tracker.free_allocation(PARENT, 1), 100u);
  tracker.add_allocation(PARENT, 2, 50, b);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u);
  // The snapshot has an entry for b because b was interned before it was taken, but b held nothing
  // then.
  EXPECT_EQ(peak_usage(), (std::vector<uint64_t>{100, 0}));
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{0, 50}));
  tracker.validate();
}

TEST_F(TrackerTest, AnEndedProcessReleasesWhatItHeldAfterThePeakCheck) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(PARENT, 1, 100, a);
  tracker.add_allocation(CHILD, 1, 300, b);  // same address, other process
  tracker.add_anon_mmap(CHILD, 4096, 8192, b);
  // The peak check sees 100 + 300 + 8192 = 8592 first; then the child's 8492 bytes go, heap block
  // and mapping together.
  tracker.drop_process(CHILD);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 100u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u + 300 + 8192);
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{100, 0}));
  EXPECT_EQ(tracker.free_allocation(CHILD, 1), std::nullopt);
  EXPECT_EQ(tracker.free_allocation(PARENT, 1), 100u);
  tracker.drop_process(ProcessUid{999});  // never seen: nothing happens
  tracker.validate();
}

TEST_F(TrackerTest, ReadingThePeakCatchesGrowthWithoutAFree) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(PARENT, 1, 100, a);
  tracker.add_allocation(PARENT, 2, 50, b);
  uint64_t seen_total = 0;
  // Passing true asks for the peak, which runs a peak check before the callback is called. Without
  // it the total here would still be 0, as no free has happened.
  auto combined = tracker.combine_callstacks(true, [&](std::vector<CallstackUsage> pairs, uint64_t total) {
    seen_total = total;
    return pairs;
  });
  EXPECT_EQ(seen_total, 150u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 150u);
  EXPECT_EQ(combined.callstacks, (CallstackCounts{{stack_of(1), 100}, {stack_of(2), 50}}));
}

TEST_F(TrackerTest, EqualTotalDoesNotReplaceTheSnapshot) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(PARENT, 1, 100, a);
  tracker.free_allocation(PARENT, 1);  // peak 100, all on a
  tracker.add_allocation(PARENT, 2, 100, b);
  tracker.free_allocation(PARENT, 2);  // 100 again, now on b: a tie
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u);
  EXPECT_EQ(peak_usage(), (std::vector<uint64_t>{100, 0}));
  // A new snapshot needs a strictly greater total: 100 against 100 kept the old one, 101 replaces
  // it.
  tracker.add_allocation(PARENT, 3, 101, b);
  tracker.check_if_new_peak();
  EXPECT_EQ(peak_usage(), (std::vector<uint64_t>{0, 101}));
}

TEST_F(TrackerTest, PeakSnapshotIsUnaffectedByLaterChanges) {
  uint32_t a = id(1);
  tracker.add_allocation(PARENT, 1, 100, a);
  tracker.check_if_new_peak();
  tracker.add_allocation(PARENT, 2, 7, a);
  id(2);  // a new stack appends to current usage only
  // The snapshot keeps the length it had when taken, so it can be shorter than current usage once
  // more stacks are interned.
  EXPECT_EQ(peak_usage(), (std::vector<uint64_t>{100}));
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{107, 0}));
}

TEST_F(TrackerTest, UnknownFreeChangesNothing) {
  uint32_t a = id(1);
  tracker.add_allocation(PARENT, 1, 100, a);
  EXPECT_EQ(tracker.free_allocation(PARENT, 2), std::nullopt);
  EXPECT_EQ(tracker.free_allocation(CHILD, 1), std::nullopt);  // same address, other process
  EXPECT_EQ(tracker.free_allocation(ProcessUid{999}, 1), std::nullopt);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 100u);
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{100}));
  tracker.validate();
}

TEST_F(TrackerTest, AddAtALiveAddressReplacesTheRecordAndItsBytes) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(PARENT, 1, 100, a);
  // The replacement runs a peak check at 100, takes the old 100 bytes off a, then charges 30 to b.
  tracker.add_allocation(PARENT, 1, 30, b);  // the free of the first block was never seen
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 30u);
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{0, 30}));
  // The old block's bytes were live until it was replaced: that was a peak.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u);
  tracker.validate();
  EXPECT_EQ(tracker.free_allocation(PARENT, 1), 30u);
  tracker.validate();
}

TEST_F(TrackerTest, PartialUnmapsChargeTheMappingsCallStack) {
  uint32_t a = id(1), b = id(2);
  tracker.add_anon_mmap(PARENT, 0x10000, 12288, a);
  tracker.free_anon_mmap(PARENT, 0x11000, 4096);  // the middle page
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 8192u);
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{8192, 0}));
  tracker.validate();

  tracker.add_anon_mmap(PARENT, 0x20000, 4096, b);
  // The range covers 0x12800 to 0x13000 of a's mapping and 0x20000 to 0x20800 of b's, 2048 bytes
  // each, and the unmapped gap between them counts for nothing. That leaves 8192 - 2048 = 6144 for
  // a and 2048 for b.
  tracker.free_anon_mmap(PARENT, 0x12800, 0x20800 - 0x12800);  // back half of a's last page, front half of b
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{6144, 2048}));
  tracker.free_anon_mmap(CHILD, 0x10000, 12288);  // other process: nothing recorded
  tracker.free_anon_mmap(PARENT, 0x50000, 4096);  // never mapped
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 8192u);
  // 12288 was reached twice; the second time (12288 - 4096 + 4096) is a tie.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 12288u);
  EXPECT_EQ(peak_usage(), (std::vector<uint64_t>{12288, 0}));
  tracker.validate();
}

TEST_F(TrackerTest, ZeroLengthMappingRecordsNothing) {
  uint32_t a = id(1);
  tracker.add_anon_mmap(PARENT, 0x1000, 0, a);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

TEST_F(TrackerTest, ResetKeepsIdsAndClearsFigures) {
  uint32_t a = id(1), b = id(2);
  tracker.add_allocation(PARENT, 1, 100, a);
  tracker.add_anon_mmap(CHILD, 0x1000, 4096, b);
  // This free raises the peak to 4196, so the reset below has a peak to clear as well as live
  // records.
  tracker.free_allocation(PARENT, 1);
  tracker.reset();
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
  EXPECT_TRUE(tracker.peak_memory_usage().empty());
  EXPECT_EQ(current_usage(), (std::vector<uint64_t>{0, 0}));
  // Interned stacks survive a reset, so ids that callers already hold stay valid and current usage
  // keeps a zero for each.
  EXPECT_EQ(id(2), b);
  EXPECT_EQ(tracker.free_allocation(PARENT, 1), std::nullopt);
  tracker.free_anon_mmap(CHILD, 0x1000, 4096);  // forgotten: releases nothing
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.validate();
}

TEST_F(TrackerTest, ValidateReportsBrokenInvariants) {
  uint32_t a = id(1);
  tracker.add_allocation(PARENT, 1, 100, a);
  // Usage with no record behind it: the records no longer add up.
  tracker.add_memory_usage(a, 5);
  // Lifts the peak to 105 so that the peak condition holds and the mismatch between records (100)
  // and total (105) is what gets reported.
  tracker.check_if_new_peak();
  try {
    tracker.validate();
    FAIL() << "validate passed";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "100 != 105");
  }
}

TEST_F(TrackerTest, ValidateChecksPeakAgainstCurrentFirst) {
  uint32_t a = id(1);
  tracker.add_allocation(PARENT, 1, 100, a);
  try {
    tracker.validate();  // no peak check has run since the add
    FAIL() << "validate passed";
  } catch (const InternalError& e) {
    // The peak is still 0 while 100 bytes are live. A peak check has to come between growth and
    // validate().
    EXPECT_STREQ(e.what(), "assertion failed: self.peak_allocated_bytes >= self.current_allocated_bytes");
  }
}

TEST_F(TrackerTest, UnknownIdsAndUnderflowAreInternalFailures) {
  uint32_t a = id(1);
  // Only id 0 has been handed out, so 7 names no stack and both kinds of add must refuse it.
  EXPECT_THROW(tracker.add_allocation(PARENT, 1, 10, 7), InternalError);
  EXPECT_THROW(tracker.add_anon_mmap(PARENT, 1, 10, 7), InternalError);
  // Nothing is charged to a yet, so taking off one byte would go below zero.
  EXPECT_THROW(tracker.remove_memory_usage(a, 1), InternalError);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);  // nothing half-applied
  tracker.validate();
  // Fills the counter to 2^64 - 1, where one more byte would wrap it to 0.
  tracker.add_memory_usage(a, ~uint64_t{0});
  EXPECT_THROW(tracker.add_memory_usage(a, 1), InternalError);
}

TEST_F(TrackerTest, CombineUsesTheFilterAndClonesTheRegistry) {
  // Functions 1 to 4 get ids 0 to 3 and hold 10, 20, 30 and 40 bytes, 100 in all.
  for (uint64_t f = 1; f <= 4; ++f) tracker.add_allocation(PARENT, f, f * 10, id(f));
  std::vector<CallstackUsage> seen;
  auto combined = tracker.combine_callstacks(false, [&](std::vector<CallstackUsage> pairs, uint64_t total) {
    seen = pairs;
    EXPECT_EQ(total, 100u);
    // The result is built from what the callback returns, not from what it was given: id 3 becomes
    // the stack of function 4 and id 1 that of function 2.
    return std::vector<CallstackUsage>{{3, 40}, {1, 20}};
  });
  EXPECT_EQ(seen, (std::vector<CallstackUsage>{{0, 10}, {1, 20}, {2, 30}, {3, 40}}));
  EXPECT_EQ(combined.callstacks, (CallstackCounts{{stack_of(4), 40}, {stack_of(2), 20}}));
  EXPECT_EQ(*tracker.functions().clones, 1);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);  // current usage: no peak check
}

}  // namespace
}  // namespace vantelo::memtrack
