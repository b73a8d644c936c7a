#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "memtrack/src/util/persistent_vector.h"

namespace vantelo::memtrack {
namespace {

TEST(PersistentVector, GrowsAcrossEveryLevelBoundary) {
  // 32 values per leaf, 32 children per node: the tree gains a level after
  // 32, 1024 and 32768 elements.
  for (size_t n : {0, 1, 31, 32, 33, 1023, 1024, 1025, 32768, 32769}) {
    PersistentVector<uint64_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(i * 3);
    ASSERT_EQ(v.size(), n);
    std::vector<uint64_t> all = v.to_std_vector();
    ASSERT_EQ(all.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(v[i], i * 3) << "n=" << n << " i=" << i;
      ASSERT_EQ(all[i], i * 3) << "n=" << n << " i=" << i;
    }
  }
}

TEST(PersistentVector, CopiesShareStorageUntilWritten) {
  PersistentVector<uint64_t> v(2000, 7);
  PersistentVector<uint64_t> snapshot = v;
  EXPECT_TRUE(snapshot.shares_storage_with(v));
  v.make_mut(1500) += 1;
  v.push_back(9);
  EXPECT_FALSE(snapshot.shares_storage_with(v));
  EXPECT_EQ(v[1500], 8u);
  EXPECT_EQ(v.size(), 2001u);
  EXPECT_EQ(snapshot[1500], 7u);
  EXPECT_EQ(snapshot.size(), 2000u);
  // Writing to the snapshot leaves the original alone as well.
  snapshot.set(3, 0);
  EXPECT_EQ(v[3], 7u);
}

// Random writes, pushes, snapshots and drops against plain vectors: every
// snapshot must keep the contents it had when taken.
TEST(PersistentVector, SnapshotsMatchCopiedModel) {
  std::mt19937_64 rng(12345);
  PersistentVector<uint64_t> v;
  std::vector<uint64_t> model;
  std::vector<std::pair<PersistentVector<uint64_t>, std::vector<uint64_t>>> snapshots;
  for (int step = 0; step < 20000; ++step) {
    uint64_t r = rng() % 100;
    if (r < 40 || model.empty()) {
      v.push_back(step);
      model.push_back(step);
    } else if (r < 90) {
      size_t i = rng() % model.size();
      v.make_mut(i) += 5;
      model[i] += 5;
    } else if (r < 97) {
      snapshots.emplace_back(v, model);
    } else if (!snapshots.empty()) {
      snapshots.erase(snapshots.begin() + static_cast<long>(rng() % snapshots.size()));
    }
  }
  ASSERT_EQ(v.to_std_vector(), model);
  for (const auto& [snap, expected] : snapshots) ASSERT_EQ(snap.to_std_vector(), expected);
}

TEST(PersistentVector, MovedFromIsEmptyAndReusable) {
  PersistentVector<uint32_t> a(100, 1);
  PersistentVector<uint32_t> b = std::move(a);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): documented state
  a.push_back(4);
  EXPECT_EQ(a[0], 4u);
  EXPECT_EQ(b[99], 1u);
}

}  // namespace
}  // namespace vantelo::memtrack
