/*
 * Turns per-slice thread counts into one series per thread state and writes them as an SVG chart
 * or as JSON. The constructor does the computing: it turns the slices into per-state arrays, finds
 * the highest total and drops the states that stayed at zero. The output methods only read that
 * result, so they can be called in any order and repeatedly. A dropped state is left out of the
 * chart but appears as null in the JSON.
 */
#include "report/native_thread_chart.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "panics/panics.h"
#include "report/line_chart.h"
#include "report/thread_status_names.h"

namespace vantelo::performance {

namespace {

// float -> u32 rounding up, saturating: negative and NaN give 0.
std::uint32_t ceil_to_u32(float value) {
  // Written as a negated comparison because NaN compares false with everything and so ends here
  // too.
  if (!(value > 0)) return 0;
  const double rounded = std::ceil(static_cast<double>(value));
  // Converting a double outside the range of the integer type is undefined, so the limit is
  // checked before the cast. A value of 2.25 passes and gives 3.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

// The JSON writer prints doubles; a float widened as is would print as
// 0.10000000149011612. The double nearest to the float's shortest decimal
// form prints as that form (0.1).
double shortest_double(float value) {
  // Infinity and NaN have no decimal form to shorten; the JSON library writes them as null.
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  // One byte is held back because to_chars writes no terminating zero, which strtod needs.
  const auto result = std::to_chars(text, text + sizeof text - 1, value);
  *result.ptr = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

NativeThreadStatusCountTimeline::NativeThreadStatusCountTimeline(std::span<const ThreadStatusCounts> values,
                                                                 std::string shared_library)
    : shared_library_(std::move(shared_library)) {
  VANTELO_ASSERT(!values.empty(), "a native thread timeline has at least one value");
  VANTELO_ASSERT(values.size() <= std::numeric_limits<std::uint32_t>::max(), "too many values");
  num_samples_ = static_cast<std::uint32_t>(values.size());
  for (auto& counts : status_counts_) {
    // Every state starts with an array, so the loop over the slices can append to all of them and
    // keep their indices aligned.
    counts.emplace();
    counts->reserve(values.size());
  }
  for (const ThreadStatusCounts& value : values) {
    float total = 0;
    for (float slot : value.slots) total += slot;
    // The total is rounded up per slice, not per state: slots of 1.5 and 0.75 add up to 2.25 and
    // count as 3 threads. A NaN total counts as 0 and leaves the maximum alone.
    max_threads_ = std::max(max_threads_, ceil_to_u32(total));
    for (std::size_t slot = 0; slot < THREAD_STATUS_COUNT; ++slot) status_counts_[slot]->push_back(value.slots[slot]);
  }
  for (auto& counts : status_counts_) {
    float sum = 0;
    for (float value : *counts) sum += value;
    if (sum == 0) counts.reset();  // NaN sums stay
  }
}

bool NativeThreadStatusCountTimeline::has_data() const {
  for (const auto& counts : status_counts_) {
    if (counts) return true;
  }
  return false;
}

util::Result<std::string> NativeThreadStatusCountTimeline::to_svg() const {
  LineChartOptions options;
  options.width = 1150;
  options.height = 288;
  options.left_label_area = -35;
  options.top_margin = 10;
  options.bottom_margin = 10;
  options.x_count = num_samples_;
  // One more than the maximum keeps the highest line below the top edge.
  options.y_max = static_cast<float>(max_threads_) + 1.0f;
  // The label count is an upper bound. With 3 threads the axis ends at 4, where a step of 1 would
  // need four labels above zero, so the chart steps by 2 and shows 0, 2 and 4.
  options.y_label_count = max_threads_;
  options.y_description = "# threads";
  options.font = "monospace";
  // Stretches to the page's width.
  options.stretch = true;
  std::vector<LineSeries> series;
  for (ThreadStatus status : ALL_THREAD_STATUSES) {
    const auto& counts = status_counts_[index_of(status)];
    // Skipping the state here also keeps it out of the legend, which has one row per series.
    if (!counts) continue;
    series.push_back(LineSeries{std::string(get_display_name(status)), get_color(status), *counts});
  }
  return render_line_chart(options, series);
}

util::Result<std::string> NativeThreadStatusCountTimeline::to_json() const {
  try {
    // The ordered type keeps keys in the order they are inserted, so the output has a fixed
    // layout.
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    // KEYS is indexed by index_of(status), so its order must follow that function, and a new state
    // needs an entry at its index.
    for (ThreadStatus status : ALL_THREAD_STATUSES) {
      // The JSON keys are the variant names, not the display names.
      static constexpr const char* KEYS[] = {"Running", "Waiting", "Uninterruptible", "Other"};
      const auto& values = status_counts_[index_of(status)];
      if (!values) {
        // An explicit null keeps the key present, so a reader finds every state whether or not it
        // had threads.
        counts[KEYS[index_of(status)]] = nullptr;
        continue;
      }
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (float value : *values) array.push_back(shortest_double(value));
      counts[KEYS[index_of(status)]] = std::move(array);
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["max_threads"] = max_threads_;
    object["status_counts"] = std::move(counts);
    object["num_samples"] = num_samples_;
    object["shared_library"] = shared_library_;
    // A library path need not be UTF-8: replace what is not, instead of
    // failing the whole report over a file name.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return util::Error::of(e.what());
  }
}

}  // namespace vantelo::performance
