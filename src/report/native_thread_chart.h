#pragma once
// The chart of one shared library's native threads in one process: how many
// of its threads were in each state over time, as SVG and as JSON data.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "performance/timeline/thread_status.h"
#include "vantelo/util/result.h"

namespace vantelo::performance {

class NativeThreadStatusCountTimeline {
 public:
  // `values`: the library's kept counts, oldest first; at least one
  // (asserted). A state whose values sum to exactly zero holds nothing.
  NativeThreadStatusCountTimeline(std::span<const ThreadStatusCounts> values, std::string shared_library);

  // True when at least one state holds values; a chart without data is not
  // written at all.
  bool has_data() const;

  // 1150 x 288 chart whose root element has no width, so it stretches to
  // the page width.
  util::Result<std::string> to_svg() const;

  // Compact JSON: {"max_threads":..,"status_counts":{"Running":[..]|null,
  // "Waiting":..,"Uninterruptible":..,"Other":..},"num_samples":..,
  // "shared_library":".."}
  util::Result<std::string> to_json() const;

  std::uint32_t max_threads() const { return max_threads_; }
  std::uint32_t num_samples() const { return num_samples_; }
  const std::optional<std::vector<float>>& status_counts(ThreadStatus status) const {
    return status_counts_[index_of(status)];
  }
  const std::string& shared_library() const { return shared_library_; }

 private:
  std::uint32_t max_threads_ = 0;  // largest per-slice total, rounded up
  std::array<std::optional<std::vector<float>>, THREAD_STATUS_COUNT> status_counts_;
  std::uint32_t num_samples_ = 0;
  std::string shared_library_;
};

}  // namespace vantelo::performance
