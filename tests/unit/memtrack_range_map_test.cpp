/*
 * Runs one table of add-and-remove cases against both LinearRangeMap and RangeMap, then drives the
 * two with the same random operations and requires equal results. Each tabled case fills a fresh
 * map in the order given, removes one range, and compares the removed bytes, the surviving entries
 * and the byte total. Results are compared as vectors, so their order matters as much as their
 * contents. Range itself is checked separately for its length precondition and its half-open
 * intersection.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "memtrack/src/rangemap/range_map.h"

namespace vantelo::memtrack {
namespace {

using Entries = std::vector<RangeEntry<int>>;
using Removed = std::vector<RemovedBytes<int>>;

// Arguments of one add call. The second number is a length, while the expected entries below are
// written as start and end: {100, 300, 7} covers [100,400).
struct Add {
  uint64_t start, length;
  int value;
};

struct Case {
  const char* name;
  std::vector<Add> adds;
  uint64_t remove_start, remove_length;
  // One item per entry that lost bytes, in list order and not by address: in "spanning three"
  // value 3 comes first because it was added first.
  Removed removed;
  Entries left;  // in list order
  int line;
};

const Case CASES[] = {
    {"middle split", {{100, 300, 7}}, 200, 100, {{7, 100}}, {{{100, 200}, 7}, {{300, 400}, 7}}, __LINE__},
    {"whole entry", {{100, 300, 7}}, 100, 300, {{7, 300}}, {}, __LINE__},
    {"front", {{100, 300, 7}}, 0, 180, {{7, 80}}, {{{180, 400}, 7}}, __LINE__},
    {"back", {{100, 300, 7}}, 380, 100, {{7, 20}}, {{{100, 380}, 7}}, __LINE__},
    {"spanning two",
     {{100, 100, 1}, {200, 100, 2}},
     180,
     100,
     {{1, 20}, {2, 80}},
     {{{100, 180}, 1}, {{280, 300}, 2}},
     __LINE__},
    {"spanning three, one whole",
     {{300, 100, 3}, {100, 100, 1}, {200, 100, 2}},
     150,
     200,
     {{3, 50}, {1, 50}, {2, 100}},
     {{{350, 400}, 3}, {{100, 150}, 1}},
     __LINE__},
    {"nothing recorded there", {{100, 100, 1}}, 500, 10, {}, {{{100, 200}, 1}}, __LINE__},
    {"adjacent but not touching", {{100, 100, 1}}, 200, 50, {}, {{{100, 200}, 1}}, __LINE__},
    {"zero-length remove", {{100, 100, 1}}, 150, 0, {}, {{{100, 200}, 1}}, __LINE__},
    {"zero-length add", {{100, 0, 1}}, 0, 1000, {}, {}, __LINE__},
    {"overlapping adds stay separate",
     {{100, 200, 1}, {200, 200, 2}},
     250,
     10,
     {{1, 10}, {2, 10}},
     {{{100, 250}, 1}, {{260, 300}, 1}, {{200, 250}, 2}, {{260, 400}, 2}},
     __LINE__},
    {"long entry reaching into the release from far below",
     {{0, 1000, 1}, {500, 10, 2}},
     900,
     50,
     {{1, 50}},
     {{{0, 900}, 1}, {{950, 1000}, 1}, {{500, 510}, 2}},
     __LINE__},
    {"top of the address space",
     {{~uint64_t{0} - 100, 100, 1}},
     ~uint64_t{0} - 10,
     10,
     {{1, 10}},
     {{{~uint64_t{0} - 100, ~uint64_t{0} - 10}, 1}},
     __LINE__},
};

template <class M>
class RangeMapTest : public ::testing::Test {};
using Implementations = ::testing::Types<LinearRangeMap<int>, RangeMap<int>>;
TYPED_TEST_SUITE(RangeMapTest, Implementations);

TYPED_TEST(RangeMapTest, RemoveCutsEntriesAsTabled) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(std::string(c.name) + " (line " + std::to_string(c.line) + ")");
    TypeParam map;
    for (const Add& a : c.adds) map.add(a.start, a.length, a.value);
    EXPECT_EQ(map.remove(c.remove_start, c.remove_length), c.removed);
    EXPECT_EQ(map.entries(), c.left);
    // size() counts bytes, not entries: "middle split" leaves two pieces of 100 bytes, so 200.
    uint64_t left_bytes = 0;
    for (const auto& e : c.left) left_bytes += e.range.size();
    EXPECT_EQ(map.size(), left_bytes);
  }
}

// Both halves of a split must take the position of the entry they came from. [0,50) has the lowest
// address but was added later, so it is reported last.
TYPED_TEST(RangeMapTest, SplitPiecesKeepTheirPlaceInLaterReleases) {
  TypeParam map;
  map.add(100, 300, 7);
  map.add(0, 50, 8);
  map.remove(200, 100);  // [100,200) and [300,400), still before [0,50)
  EXPECT_EQ(map.remove(0, 1000), (Removed{{7, 100}, {7, 100}, {8, 50}}));
  EXPECT_EQ(map.size(), 0u);
}

TEST(Range, ZeroLengthIsAnInternalFailure) {
  try {
    Range::with_length(5, 0);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: length > 0");
  }
  // Here start + length would wrap around to 1, leaving an end below the start.
  EXPECT_THROW(Range::with_length(~uint64_t{0}, 2), InternalError);
}

TEST(Range, Intersection) {
  Range a = Range::with_length(10, 10);
  EXPECT_EQ(a.intersection(Range::with_length(15, 10)), (Range{15, 20}));
  // [10,20) and [20,25) only touch, which gives no value instead of an empty range.
  EXPECT_EQ(a.intersection(Range::with_length(20, 5)), std::nullopt);
  EXPECT_EQ(a.intersection(Range::with_length(0, 100)), a);
}

// The ordered map must give the list's results for any sequence of adds and
// releases, overlaps included.
TEST(RangeMap, MatchesLinearListOnRandomWorkloads) {
  // Fixed seeds make a failure repeatable. Odd seeds add ranges of at most 300 bytes, even seeds
  // up to 2000, so the latter overlap far more heavily.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    LinearRangeMap<int> linear;
    RangeMap<int> ordered;
    for (int step = 0; step < 400; ++step) {
      uint64_t start = rng() % 5000;
      bool add = rng() % 2 == 0;
      uint64_t length = rng() % 8 == 0 ? 0 : 1 + rng() % (add ? (seed % 2 ? 300 : 2000) : 400);
      if (add) {
        // Using the step as the value makes each entry distinct, so a wrong order cannot pass
        // unnoticed.
        int value = static_cast<int>(step);
        linear.add(start, length, value);
        ordered.add(start, length, value);
      } else {
        ASSERT_EQ(ordered.remove(start, length), linear.remove(start, length)) << "seed " << seed << " step " << step;
      }
      ASSERT_EQ(ordered.size(), linear.size());
    }
    ASSERT_EQ(ordered.entries(), linear.entries()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vantelo::memtrack
