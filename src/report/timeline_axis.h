#pragma once
// The shared time axis drawn above the thread timelines of the report.
#include <array>
#include <cstdint>
#include <string>

#include "vantelo/util/result.h"

namespace vantelo::performance {

// A label for `elapsed_ms` on an axis that spans `total_ms`. The form depends
// on the total only, so all labels of one axis look alike:
//   total <= 1 min: "1.050s"   total <= 1 h: "1m 35s"   longer: "1h 30m"
std::string elapsed_ms_to_string(std::uint64_t elapsed_ms, std::uint64_t total_ms);

// The eleven labels at 0/10, 1/10, ..., 10/10 of the total.
std::array<std::string, 11> timeline_axis_labels(std::uint64_t total_ms);

// What the axis template is given.
struct TimeAxis {
  static constexpr std::uint32_t WIDTH = 1200;
  static constexpr std::uint32_t HEIGHT = 30;
  static constexpr std::uint32_t MARGIN = 10;
  std::array<std::string, 11> labels;
};

// The axis as a standalone SVG document, stretched to the page width; a
// script keeps its text at 14 px whatever the rendered width.
util::Result<std::string> dump_timeline_axis(std::uint64_t total_ms);

}  // namespace vantelo::performance
