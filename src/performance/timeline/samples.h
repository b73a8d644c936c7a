#pragma once
// Adaptive downsampling of per-key timelines.
//
// A job may run for seconds or for days; its timelines must stay small enough
// to keep in memory and to render. A JobSamples store keeps, for every key
// (a thread, a shared library, ...), at most `allowed_samples` values. While
// the job is short every time slice is kept; each time the timelines fill up,
// the period (the number of slices one kept value stands for) doubles and
// neighbouring values are merged by the summariser.
//
// All timelines of a store advance in lockstep: the i-th kept value of every
// timeline covers the same span of time, and a random choice made for one
// timeline is the same choice (the same position in the run) in all of them.
//
// Not thread-safe: the owner serialises access (the sampler keeps each store
// behind its own mutex). Invariants are asserted; a violated one is a panic,
// after which the store must be discarded.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <pcg_random.hpp>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "panics/panics.h"

namespace vantelo::performance {

// PCG64 in its MCG variant (128-bit multiplicative state, 64-bit XSL-RR
// output): small and fast; runs are not meant to be reproducible.
using TimelineRng = pcg64_fast;

// A generator seeded from the operating system's entropy source.
TimelineRng seeded_timeline_rng();

// The values a timeline takes where it has no sample. Specialise for every
// value type stored in a timeline:
//   static I unstarted();  time before the key first appeared
//   static I dead();       a slice in which an existing key did not appear
template <class I>
struct LifecycleDefault;

template <class I>
concept HasLifecycleDefault = requires {
  { LifecycleDefault<I>::unstarted() } -> std::same_as<I>;
  { LifecycleDefault<I>::dead() } -> std::same_as<I>;
};

// Turns a non-empty run of consecutive values into the one value that stands
// for the whole run. It may move values out of the run. Stateless.
template <class S, class I>
concept Summarizer = requires(const S& summarizer, std::span<I> run, TimelineRng& rng) {
  { summarizer.summarize(run, rng) } -> std::same_as<I>;
};

// Keeps one actual value of the run, chosen uniformly at random; the slot it
// came from is left holding a default value.
struct RandomChoice {
  template <class I>
  requires std::default_initializable<I> && std::movable<I> I summarize(std::span<I> run, TimelineRng& rng)
  const {
    VANTELO_ASSERT(!run.empty(), "This should never fail because period is never zero");
    // pcg's bounded draw rejects the biased tail, so the index is uniform.
    const auto index = static_cast<std::size_t>(rng(static_cast<std::uint64_t>(run.size())));
    return std::exchange(run[index], I{});
  }
};

// One timeline. Invariants (see validate()):
//   queued_samples().size() <= period
//   chosen_samples().size() <= allowed_samples
//   chosen_samples().size() * period + queued_samples().size() == past_timeslices
template <HasLifecycleDefault I, Summarizer<I> S>
class Samples {
 public:
  // A timeline aligned with others that already saw `past_timeslices` slices:
  // unstarted in every slice so far.
  Samples(std::uint32_t allowed_samples, std::uint32_t past_timeslices, std::uint32_t period) {
    VANTELO_ASSERT(period > 0, "a timeline's period is never zero");
    VANTELO_ASSERT(past_timeslices / period <= allowed_samples,
                   "past_timeslices " + std::to_string(past_timeslices) + ", period " + std::to_string(period) +
                       ", allowed_samples " + std::to_string(allowed_samples));
    for (std::uint32_t i = 0; i < past_timeslices % period; ++i)
      queued_samples_.push_back(LifecycleDefault<I>::unstarted());
    for (std::uint32_t i = 0; i < past_timeslices / period; ++i)
      chosen_samples_.push_back(LifecycleDefault<I>::unstarted());
    validate(allowed_samples, past_timeslices, period);
  }

  // Appends the value of the current slice; returns the new queue length.
  std::uint32_t add_sample_for_time_slice(I value) {
    queued_samples_.push_back(std::move(value));
    return static_cast<std::uint32_t>(queued_samples_.size());
  }

  // Closes the current period: its values become one chosen value.
  void choose_from_queued(TimelineRng& rng) {
    chosen_samples_.push_back(summarizer_.summarize(std::span<I>(queued_samples_), rng));
    queued_samples_.clear();
  }

  // Merges chosen values pairwise (0 and 1, 2 and 3, ...), halving their
  // number. The store calls this only with an even number of chosen values.
  void double_period(TimelineRng& rng) {
    VANTELO_ASSERT(chosen_samples_.size() % 2 == 0, "only complete pairs are merged");
    const std::size_t n = chosen_samples_.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
      chosen_samples_[i] = summarizer_.summarize(std::span<I>(chosen_samples_.data() + 2 * i, 2), rng);
    }
    chosen_samples_.erase(chosen_samples_.begin() + static_cast<std::ptrdiff_t>(n), chosen_samples_.end());
  }

  void validate(std::uint32_t allowed_samples, std::uint32_t past_timeslices, std::uint32_t period) const {
    const std::uint64_t queued = queued_samples_.size();
    const std::uint64_t chosen = chosen_samples_.size();
    VANTELO_ASSERT(queued <= period, "queued " + std::to_string(queued) + ", period " + std::to_string(period));
    VANTELO_ASSERT(chosen <= allowed_samples,
                   "chosen " + std::to_string(chosen) + ", allowed_samples " + std::to_string(allowed_samples));
    // 64-bit arithmetic, so that a wrapped product cannot fake a match.
    VANTELO_ASSERT(chosen * period + queued == past_timeslices,
                   "chosen " + std::to_string(chosen) + ", period " + std::to_string(period) + ", queued " +
                       std::to_string(queued) + ", past_timeslices " + std::to_string(past_timeslices));
  }

  // Oldest first.
  const std::vector<I>& queued_samples() const { return queued_samples_; }
  const std::vector<I>& chosen_samples() const { return chosen_samples_; }
  std::vector<I> take_chosen_samples() && { return std::move(chosen_samples_); }

 private:
  std::vector<I> queued_samples_;  // the current, unfinished period
  std::vector<I> chosen_samples_;  // one value per finished period
  [[no_unique_address]] S summarizer_;
};

// The finished form of a store: the chosen values of every key, in the order
// in which the keys first appeared. Queued values of the unfinished period
// are not part of it.
template <class K, class I>
struct Timeline {
  std::vector<std::pair<K, std::vector<I>>> timelines;
  std::uint32_t period = 1;

  // The number of sampling ticks the chosen values cover; 0 without keys.
  std::uint64_t number_of_timeslices() const {
    if (timelines.empty()) return 0;
    const std::uint64_t chosen = timelines.front().second.size();
    if (period != 0 && chosen > std::numeric_limits<std::uint64_t>::max() / period) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return chosen * period;
  }
};

// Hashes keys, including the (process, thread) pairs the sampler uses.
struct TimelineKeyHash {
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& key) const {
    const std::size_t h1 = (*this)(key.first);
    const std::size_t h2 = (*this)(key.second);
    return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
  }
  template <class T>
  std::size_t operator()(const T& key) const {
    return std::hash<T>{}(key);
  }
};

// All timelines of one kind in one job.
template <class K, HasLifecycleDefault I, Summarizer<I> SUM, class Hash = TimelineKeyHash>
class JobSamples {
 public:
  using SamplesType = Samples<I, SUM>;

  // `allowed_samples` must be even and non-zero: halving merges complete
  // pairs, and an odd count would lose a value and the timeline's alignment.
  explicit JobSamples(std::uint32_t allowed_samples) : JobSamples(allowed_samples, seeded_timeline_rng()) {}
  JobSamples(std::uint32_t allowed_samples, TimelineRng rng) : rng_(std::move(rng)), allowed_samples_(allowed_samples) {
    VANTELO_ASSERT(allowed_samples >= 2 && allowed_samples % 2 == 0,
                   "allowed_samples " + std::to_string(allowed_samples));
  }

  // Adds one time slice: the values of the keys seen in it (keys distinct).
  // Every existing key missing from `pairs` gets its dead() value; a new key
  // gets a timeline that is unstarted up to now.
  void add_time_slice(std::vector<std::pair<K, I>> pairs) {
    seen_.assign(timelines_.size(), false);
    bool any = false;
    std::uint32_t last_queue_length = 0;
    for (auto& [key, value] : pairs) {
      std::size_t index;
      if (auto it = index_.find(key); it != index_.end()) {
        index = it->second;
      } else {
        index = timelines_.size();
        timelines_.emplace_back(key, SamplesType(allowed_samples_, past_timeslices_, period_));
        index_.emplace(key, index);
        seen_.push_back(false);
      }
      // Checked here because a duplicate is not always visible to validate():
      // with period 1 it would silently merge two values into one.
      VANTELO_ASSERT(!seen_[index], "a key appears only once in a time slice");
      seen_[index] = true;
      last_queue_length = timelines_[index].second.add_sample_for_time_slice(std::move(value));
      any = true;
    }
    for (std::size_t index = 0; index < timelines_.size(); ++index) {
      if (seen_[index]) continue;
      last_queue_length = timelines_[index].second.add_sample_for_time_slice(LifecycleDefault<I>::dead());
      any = true;
    }
    // All queues have the same length, so the last one speaks for all.
    if (any && last_queue_length == period_) {
      in_lockstep([](SamplesType& samples, TimelineRng& rng) { samples.choose_from_queued(rng); });
    }
    VANTELO_ASSERT(past_timeslices_ < std::numeric_limits<std::uint32_t>::max(), "time slice counter exhausted");
    ++past_timeslices_;
    if (std::uint64_t{past_timeslices_} == std::uint64_t{allowed_samples_} * period_) {
      VANTELO_ASSERT(period_ <= std::numeric_limits<std::uint32_t>::max() / 2, "period exhausted");
      period_ *= 2;
      in_lockstep([](SamplesType& samples, TimelineRng& rng) { samples.double_period(rng); });
    }
    validate();
  }

  void validate() const {
    for (const auto& [key, samples] : timelines_) samples.validate(allowed_samples_, past_timeslices_, period_);
  }

  // Consumes the store.
  Timeline<K, I> finish() && {
    validate();
    Timeline<K, I> result;
    result.period = period_;
    result.timelines.reserve(timelines_.size());
    for (auto& [key, samples] : timelines_) {
      result.timelines.emplace_back(std::move(key), std::move(samples).take_chosen_samples());
    }
    timelines_.clear();
    index_.clear();
    return result;
  }

  std::uint32_t allowed_samples() const { return allowed_samples_; }
  std::uint32_t past_timeslices() const { return past_timeslices_; }
  std::uint32_t period() const { return period_; }
  // Keys in first-appearance order with their timelines.
  const std::vector<std::pair<K, SamplesType>>& timelines() const { return timelines_; }
  const SamplesType* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &timelines_[it->second].second;
  }

 private:
  // Runs `op` on every timeline, each with its own copy of the generator in
  // the same starting state, so that every timeline draws the same numbers
  // and keeps values from the same positions. The store's generator then
  // continues from the state of the last copy.
  template <class Op>
  void in_lockstep(Op op) {
    if (timelines_.empty()) return;
    TimelineRng last = rng_;
    for (auto& [key, samples] : timelines_) {
      TimelineRng copy = rng_;
      op(samples, copy);
      last = copy;
    }
    rng_ = last;
  }

  TimelineRng rng_;
  std::vector<std::pair<K, SamplesType>> timelines_;
  std::unordered_map<K, std::size_t, Hash> index_;
  std::uint32_t allowed_samples_;
  std::uint32_t past_timeslices_ = 0;
  std::uint32_t period_ = 1;  // never zero, a power of two
  std::vector<bool> seen_;    // per-slice scratch, indexed like timelines_
};

}  // namespace vantelo::performance
