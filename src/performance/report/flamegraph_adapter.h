#pragma once
// The memory flamegraph code's pieces that the runtime report shares: the
// choice of stacks worth drawing, the renderer with its fixed settings and
// post-processing, and the source-line lookup. One file, so that the runtime
// report switches to the memory flamegraph code by editing only this one.
//
// Interim, until that code is part of the library: the same algorithms over
// the renderer directly, and no source lines (every lookup gives the empty
// text, so post-processed frames carry an empty source frame).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph.h"
#include "util/result.h"

namespace vantelo::performance::flamegraph_adapter {

// The largest stacks up to the first that takes the running sum past 99% of
// `total`, at least 100 of them when that many are non-zero, never more than
// 10,000; zero counts dropped; largest first, ties in input order.
template <class K>
std::vector<std::pair<K, std::uint64_t>> filter_to_useful_callstacks(std::vector<std::pair<K, std::uint64_t>> pairs,
                                                                     std::uint64_t total) {
  std::erase_if(pairs, [](const auto& p) { return p.second == 0; });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const unsigned __int128 limit = static_cast<unsigned __int128>(total) * 99 / 100;
  std::vector<std::pair<K, std::uint64_t>> out;
  unsigned __int128 sum = 0;
  for (auto& pair : pairs) {
    if (out.size() >= 10'000) break;
    if (out.size() >= 100 && sum > limit) break;
    sum += pair.second;
    out.push_back(std::move(pair));
  }
  return out;
}

// Source lines for post-processed frames.
struct LineCacher {
  std::string get_source_line(std::string_view filename, std::uint32_t line);
};

// The renderer with the shared flamegraph settings (monospace 16, frame
// height 22, icicle, colour by width, title + ", Reversed" when reversed).
util::Result<std::string> get_flamegraph(const std::vector<std::string>& lines, bool reversed, const std::string& title,
                                         const std::string& subtitle, const std::string& count_name, bool post_process);

// The renderer with the given settings; with post-processing the output must
// be UTF-8, the subtitle placeholder becomes `subtitle` and masked source
// text is restored.
util::Result<std::string> get_flamegraph_with_options(const std::vector<std::string>& lines, bool post_process,
                                                      memtrack::flamegraph::Options options,
                                                      const std::optional<std::string>& subtitle);

}  // namespace vantelo::performance::flamegraph_adapter
