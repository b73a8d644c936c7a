#pragma once
// The tracked memory of every sampling tick of a job, kept in bounded space:
// while the job is short every tick has its own value; each time the series
// fills up, neighbouring values merge (keeping the larger) and one value
// stands for twice as many ticks. The largest value of a span survives every
// merge, so a chart drawn from the series never hides the peak.
//
// A tick's value is the most memory tracked at any moment since the previous
// tick, not the amount at the tick itself: memory held for less than a tick
// (a short-lived child, a burst freed at once) is part of the peak, so it
// must be part of the chart too.
//
// Not thread-safe: the sampler guards it with a lock of its own.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace vantelo::performance {

class MemorySeries {
 public:
  // max_values must be even and at least 2.
  explicit MemorySeries(std::size_t max_values = 2000) : max_values_(max_values) { values_.reserve(max_values); }

  void add(std::uint64_t bytes) {
    if (in_last_ == 0) {
      values_.push_back(bytes);
    } else {
      values_.back() = std::max(values_.back(), bytes);
    }
    ++ticks_;
    if (++in_last_ < ticks_per_value_) return;
    in_last_ = 0;
    if (values_.size() < max_values_) return;
    for (std::size_t i = 0; i < values_.size() / 2; ++i) values_[i] = std::max(values_[2 * i], values_[2 * i + 1]);
    values_.resize(values_.size() / 2);
    ticks_per_value_ *= 2;
  }

  // One value's span of ticks, [first_tick, first_tick + ticks), and the
  // most memory tracked at any tick in it.
  struct Span {
    std::uint64_t first_tick;
    std::uint64_t ticks;
    std::uint64_t bytes;
    friend bool operator==(const Span&, const Span&) = default;
  };
  // The spans that start before tick `until`, cut to end there, in time
  // order. The ticks from `until` on are not drawn (the timelines end there),
  // so the last span also holds their largest value: a peak reached in the
  // job's last moments still shows in the chart, at its end.
  std::vector<Span> spans(std::uint64_t until) const {
    std::vector<Span> out;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      const std::uint64_t first = i * ticks_per_value_;
      if (first >= until) {
        if (!out.empty()) out.back().bytes = std::max(out.back().bytes, values_[i]);
        continue;
      }
      const std::uint64_t end = std::min({first + ticks_per_value_, until, ticks_});
      out.push_back(Span{first, end - first, values_[i]});
    }
    return out;
  }

  std::uint64_t ticks() const { return ticks_; }

 private:
  std::size_t max_values_;
  std::vector<std::uint64_t> values_;
  std::uint64_t ticks_per_value_ = 1;
  std::uint64_t in_last_ = 0;  // ticks already in the last value while it is unfinished
  std::uint64_t ticks_ = 0;
};

}  // namespace vantelo::performance
