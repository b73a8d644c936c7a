#pragma once
// Choosing which call stacks are worth drawing in a flamegraph.
//
// A job can leave hundreds of thousands of tiny call stacks; drawing them all
// makes an SVG nobody can open. The cut keeps the largest stacks until they
// cover more than 99% of the total, but never fewer than 100 (when that many
// are non-zero: small stacks are often the interesting ones in a flat profile)
// and never more than 10,000.
//
// Pure; used by the allocation tracker's combine_callstacks (key: callstack
// id) and by the runtime flamegraphs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vantelo/util/saturating.h"

namespace vantelo::memtrack {

inline constexpr std::size_t USEFUL_CALLSTACKS_FLOOR = 100;
inline constexpr std::size_t USEFUL_CALLSTACKS_CAP = 10'000;

// The share of total that, once passed, ends the walk: total * 99 / 100,
// rounded down. The product is taken in 128 bits so that a total above
// 2^64 / 99 bytes cannot wrap to a small threshold.
constexpr std::uint64_t useful_callstacks_threshold(std::uint64_t total) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * 99 / 100);
}

// What the cut leaves out: the non-zero stacks not chosen and the sum of
// their counts. A graph's sum plus this is the total it was cut from, so the
// titles and summaries that show that total name it.
struct LeftOutCallstacks {
  std::size_t stacks = 0;
  std::uint64_t count = 0;
  friend bool operator==(const LeftOutCallstacks&, const LeftOutCallstacks&) = default;
};

template <class K>
struct UsefulCallstacks {
  std::vector<std::pair<K, std::uint64_t>> chosen;
  LeftOutCallstacks left_out;
};

// pairs: (key, count) in the caller's order (for memory, ascending callstack
// id); total: the sum of all counts. Chooses the pairs worth drawing, largest
// count first, equal counts in input order. Zero counts are never chosen.
// A pair is chosen unless at least USEFUL_CALLSTACKS_FLOOR pairs were already
// chosen and their running sum is greater than the threshold above; at most
// USEFUL_CALLSTACKS_CAP pairs are chosen. left_out counts the rest from the
// pairs themselves (saturating), whatever total says.
template <class K>
UsefulCallstacks<K> choose_useful_callstacks(std::vector<std::pair<K, std::uint64_t>> pairs, std::uint64_t total) {
  std::erase_if(pairs, [](const auto& p) { return p.second == 0; });
  const std::size_t non_zero = pairs.size();
  std::uint64_t all = 0;
  for (const auto& p : pairs) all = util::saturating_add(all, p.second);
  if (pairs.size() > USEFUL_CALLSTACKS_CAP) {
    // Only the largest USEFUL_CALLSTACKS_CAP can be chosen: select them
    // (count descending, then input position, as the stable sort would)
    // without sorting all of them.
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + USEFUL_CALLSTACKS_CAP, order.end(),
                      [&pairs](std::size_t a, std::size_t b) {
                        return pairs[a].second != pairs[b].second ? pairs[a].second > pairs[b].second : a < b;
                      });
    std::vector<std::pair<K, std::uint64_t>> top;
    top.reserve(USEFUL_CALLSTACKS_CAP);
    for (std::size_t i = 0; i < USEFUL_CALLSTACKS_CAP; ++i) top.push_back(std::move(pairs[order[i]]));
    pairs = std::move(top);
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }

  const std::uint64_t threshold = useful_callstacks_threshold(total);
  const std::size_t considered = std::min(pairs.size(), USEFUL_CALLSTACKS_CAP);
  std::uint64_t running_sum = 0;
  std::size_t emitted = 0;
  for (; emitted < considered; ++emitted) {
    if (emitted >= USEFUL_CALLSTACKS_FLOOR && running_sum > threshold) break;
    // Saturating: a caller's total may disagree with its counts, and a
    // wrapped sum would restart the walk.
    const std::uint64_t count = pairs[emitted].second;
    running_sum = util::saturating_add(running_sum, count);
  }
  pairs.resize(emitted);
  // A saturated sum says nothing exact about the rest; report none then
  // rather than a wrong figure.
  const std::uint64_t left_bytes = all == UINT64_MAX || running_sum > all ? 0 : all - running_sum;
  return UsefulCallstacks<K>{std::move(pairs), LeftOutCallstacks{non_zero - emitted, left_bytes}};
}

// The chosen pairs alone.
template <class K>
std::vector<std::pair<K, std::uint64_t>> filter_to_useful_callstacks(std::vector<std::pair<K, std::uint64_t>> pairs,
                                                                     std::uint64_t total) {
  return choose_useful_callstacks(std::move(pairs), total).chosen;
}

}  // namespace vantelo::memtrack
