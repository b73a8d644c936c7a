#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "panics/panics.h"
#include "performance/timeline/samples.h"
#include "performance/timeline/thread_status.h"

namespace vantelo::performance {

// A test value: the slice it was taken in, or a lifecycle marker.
struct Tick {
  int slice = 0;  // the default, left behind by RandomChoice
  friend bool operator==(const Tick&, const Tick&) = default;
};
constexpr Tick UNSTARTED{-1};
constexpr Tick DEAD{-2};

template <>
struct LifecycleDefault<Tick> {
  static Tick unstarted() { return UNSTARTED; }
  static Tick dead() { return DEAD; }
};

template <>
struct LifecycleDefault<long> {
  static long unstarted() { return 0; }
  static long dead() { return 0; }
};

// Deterministic merge that shows which slices went into a kept value.
struct Sum {
  long summarize(std::span<long> run, TimelineRng&) const {
    long total = 0;
    for (long v : run) total += v;
    return total;
  }
};

namespace {

std::vector<int> slices_of(const std::vector<Tick>& ticks) {
  std::vector<int> out;
  for (const Tick& t : ticks) out.push_back(t.slice);
  return out;
}

TEST(TimelineDownsampling, FourSlotShapesAfterEachSlice) {
  // Value k in slice k; a kept value is the sum of the slices it covers.
  struct Case {
    std::uint32_t slices;
    std::uint32_t period;
    std::vector<long> chosen;
    std::vector<long> queued;
  };
  const std::vector<Case> cases = {
      {1, 1, {1}, {}},
      {3, 1, {1, 2, 3}, {}},
      {4, 2, {1 + 2, 3 + 4}, {}},
      {5, 2, {3, 7}, {5}},
      {6, 2, {3, 7, 5 + 6}, {}},
      {7, 2, {3, 7, 11}, {7}},
      {8, 4, {1 + 2 + 3 + 4, 5 + 6 + 7 + 8}, {}},
      {11, 4, {10, 26}, {9, 10, 11}},
      {12, 4, {10, 26, 9 + 10 + 11 + 12}, {}},
      {16, 8, {36, 100}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("after slice " + std::to_string(c.slices));
    JobSamples<std::string, long, Sum> store(4, TimelineRng(7));
    for (std::uint32_t k = 1; k <= c.slices; ++k) store.add_time_slice({{"t", static_cast<long>(k)}});
    EXPECT_EQ(store.period(), c.period);
    EXPECT_EQ(store.past_timeslices(), c.slices);
    ASSERT_NE(store.find("t"), nullptr);
    EXPECT_EQ(store.find("t")->chosen_samples(), c.chosen);
    EXPECT_EQ(store.find("t")->queued_samples(), c.queued);
  }
}

TEST(TimelineDownsampling, LateKeyIsAlignedAndUnstartedUpToNow) {
  // Built directly: a key first seen after 6 or 7 slices at period 2.
  Samples<Tick, RandomChoice> after6(4, 6, 2);
  EXPECT_EQ(after6.chosen_samples(), std::vector<Tick>(3, UNSTARTED));
  EXPECT_TRUE(after6.queued_samples().empty());
  Samples<Tick, RandomChoice> after7(4, 7, 2);
  EXPECT_EQ(after7.chosen_samples(), std::vector<Tick>(3, UNSTARTED));
  EXPECT_EQ(after7.queued_samples(), std::vector<Tick>{UNSTARTED});

  // Through the store: "late" appears in slice 7, and then looks exactly
  // like the old timeline in shape.
  JobSamples<std::string, Tick, RandomChoice> store(4, TimelineRng(1));
  for (int k = 1; k <= 6; ++k) store.add_time_slice({{"early", Tick{k}}});
  store.add_time_slice({{"late", Tick{7}}, {"early", Tick{7}}});
  const auto* late = store.find("late");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->chosen_samples(), std::vector<Tick>(3, UNSTARTED));
  EXPECT_EQ(late->queued_samples(), std::vector<Tick>{Tick{7}});
  EXPECT_EQ(store.find("early")->queued_samples(), std::vector<Tick>{Tick{7}});
  // Key order is first appearance, not the order inside a slice.
  EXPECT_EQ(store.timelines()[0].first, "early");
  EXPECT_EQ(store.timelines()[1].first, "late");
}

TEST(TimelineDownsampling, MissingKeyIsDeadAndComesBack) {
  JobSamples<std::string, Tick, RandomChoice> store(1000, TimelineRng(3));
  const std::vector<std::vector<std::string>> present = {{"a", "b"}, {"a", "b"}, {"b"}, {"b"}, {"b", "a"}, {}};
  for (int k = 0; k < static_cast<int>(present.size()); ++k) {
    std::vector<std::pair<std::string, Tick>> slice;
    for (const auto& key : present[k]) slice.emplace_back(key, Tick{k + 1});
    store.add_time_slice(std::move(slice));
  }
  EXPECT_EQ(slices_of(store.find("a")->chosen_samples()), (std::vector<int>{1, 2, -2, -2, 5, -2}));
  EXPECT_EQ(slices_of(store.find("b")->chosen_samples()), (std::vector<int>{1, 2, 3, 4, 5, -2}));
}

TEST(TimelineDownsampling, RandomChoicesAreTheSameInEveryTimeline) {
  using Key = std::pair<ProcessUid, ThreadId>;
  bool some_choice_not_first = false;
  std::set<int> positions_chosen;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    JobSamples<Key, Tick, RandomChoice> store(4, TimelineRng(seed));
    // Three timelines, one of them appearing late; 27 slices: period 8,
    // three kept values, three values queued.
    for (int k = 1; k <= 27; ++k) {
      std::vector<std::pair<Key, Tick>> slice = {{{10, 1}, Tick{k}}, {{10, 2}, Tick{k}}};
      if (k >= 10) slice.push_back({{11, 1}, Tick{k}});
      store.add_time_slice(std::move(slice));
    }
    ASSERT_EQ(store.period(), 8u);
    const auto& reference = store.timelines()[0].second.chosen_samples();
    ASSERT_EQ(reference.size(), 3u);
    for (std::size_t i = 0; i < reference.size(); ++i) {
      // Each kept value is one real sample from its own span.
      const int first = static_cast<int>(i) * 8 + 1;
      EXPECT_GE(reference[i].slice, first);
      EXPECT_LE(reference[i].slice, first + 7);
      some_choice_not_first |= reference[i].slice != first;
      positions_chosen.insert(reference[i].slice - first);
    }
    EXPECT_EQ(store.timelines()[1].second.chosen_samples(), reference) << "seed " << seed;
    // The late timeline kept the same positions where it had values.
    const auto& late = store.timelines()[2].second.chosen_samples();
    EXPECT_EQ(late[0], UNSTARTED);
    EXPECT_EQ(late[2], reference[2]) << "seed " << seed;
    EXPECT_EQ(late[1], reference[1].slice < 10 ? UNSTARTED : reference[1]) << "seed " << seed;
  }
  EXPECT_TRUE(some_choice_not_first);
  // Over 120 draws of 1 in 8, every position should turn up.
  EXPECT_EQ(positions_chosen.size(), 8u);
}

TEST(TimelineDownsampling, FinishDropsTheUnfinishedPeriod) {
  JobSamples<int, Tick, RandomChoice> store(1000, TimelineRng(5));
  for (int k = 1; k <= 1001; ++k) store.add_time_slice({{1, Tick{k}}, {2, Tick{k}}});
  const Timeline<int, Tick> timeline = std::move(store).finish();
  EXPECT_EQ(timeline.period, 2u);
  ASSERT_EQ(timeline.timelines.size(), 2u);
  for (const auto& [key, values] : timeline.timelines) {
    ASSERT_EQ(values.size(), 500u);
    for (const Tick& t : values) EXPECT_LE(t.slice, 1000);
  }
  EXPECT_EQ(timeline.number_of_timeslices(), 1000u);

  EXPECT_EQ((Timeline<int, Tick>{}.number_of_timeslices()), 0u);
  JobSamples<int, Tick, RandomChoice> empty(1000, TimelineRng(5));
  empty.add_time_slice({});  // no key: nothing to keep, but time advances
  EXPECT_EQ(empty.past_timeslices(), 1u);
  EXPECT_EQ(std::move(empty).finish().number_of_timeslices(), 0u);
}

TEST(TimelineDownsampling, MeanOfThreadStatusCounts) {
  struct Case {
    std::vector<ThreadStatusCounts> run;
    ThreadStatusCounts mean;
  };
  const std::vector<Case> cases = {
      {{{{3, 1, 0, 2}}}, {{3, 1, 0, 2}}},
      {{{{1, 0, 2, 0}}, {{3, 0, 0, 1}}}, {{2, 0, 1, 0.5f}}},
      {{{{1, 1, 1, 1}}, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, {{0, 2, 0, 0}}}, {{0.25f, 0.75f, 0.25f, 0.25f}}},
  };
  TimelineRng rng(0);
  for (const Case& c : cases) {
    auto run = c.run;
    EXPECT_EQ(MeanThreadStatusCount{}.summarize(run, rng), c.mean);
  }

  // Through the store: merges of equal runs make a mean of means the mean
  // over all slices, and a missing library counts as zero threads.
  JobSamples<int, ThreadStatusCounts, MeanThreadStatusCount> store(4);
  for (int k = 1; k <= 8; ++k) {
    if (k == 3) {
      store.add_time_slice({});
    } else {
      store.add_time_slice({{7, ThreadStatusCounts{{static_cast<float>(k), 1, 0, 0}}}});
    }
  }
  const auto timeline = std::move(store).finish();
  ASSERT_EQ(timeline.timelines.size(), 1u);
  EXPECT_EQ(timeline.timelines[0].second, (std::vector<ThreadStatusCounts>{{{(1 + 2 + 0 + 4) / 4.0f, 0.75f, 0, 0}},
                                                                           {{(5 + 6 + 7 + 8) / 4.0f, 1, 0, 0}}}));
}

TEST(TimelineDownsampling, BrokenInvariantsPanic) {
  EXPECT_THROW((Samples<Tick, RandomChoice>(4, 0, 0)), panics::Panic);
  EXPECT_THROW((Samples<Tick, RandomChoice>(4, 10, 2)), panics::Panic);  // 5 kept values > 4
  EXPECT_NO_THROW((Samples<Tick, RandomChoice>(4, 9, 2)));
  // Halving needs complete pairs.
  EXPECT_THROW((JobSamples<int, Tick, RandomChoice>(3)), panics::Panic);
  EXPECT_THROW((JobSamples<int, Tick, RandomChoice>(0)), panics::Panic);

  // A key given twice in one slice would merge two values into one.
  JobSamples<int, Tick, RandomChoice> store(4, TimelineRng(1));
  store.add_time_slice({{1, Tick{1}}, {2, Tick{1}}});
  EXPECT_THROW(store.add_time_slice({{1, Tick{2}}, {1, Tick{3}}, {2, Tick{2}}}), panics::Panic);

  TimelineRng rng(0);
  std::vector<Tick> nothing;
  try {
    RandomChoice{}.summarize(std::span<Tick>(nothing), rng);
    ADD_FAILURE() << "an empty run was summarised";
  } catch (const panics::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("This should never fail because period is never zero"), std::string::npos);
  }
}

TEST(ThreadStatusLetters, KernelStateLettersMapToFourStates) {
  struct Case {
    char letter;
    ThreadStatus status;
  };
  const Case cases[] = {
      {'R', ThreadStatus::Running}, {'S', ThreadStatus::Waiting}, {'D', ThreadStatus::Uninterruptible},
      {'T', ThreadStatus::Other},   {'t', ThreadStatus::Other},   {'Z', ThreadStatus::Other},
      {'X', ThreadStatus::Other},   {'x', ThreadStatus::Other},   {'K', ThreadStatus::Other},
      {'W', ThreadStatus::Other},   {'P', ThreadStatus::Other},   {'I', ThreadStatus::Other},
      {'r', ThreadStatus::Other},   {'s', ThreadStatus::Other},   {'?', ThreadStatus::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_status_from_letter(c.letter), c.status) << c.letter;
}

}  // namespace
}  // namespace vantelo::performance
