#pragma once
// A small SVG line-chart writer: left and bottom axes without grid lines, y
// labels, one polyline per series and a bordered legend box. The x values
// of every series are its indices 0, 1, ..., so all series share one x axis.
#include <cstdint>
#include <string>
#include <vector>

#include "report/thread_status_names.h"

namespace vantelo::performance {

struct LineSeries {
  std::string label;
  Rgb color;
  std::vector<float> values;  // non-finite values leave a gap in the line
};

struct LineChartOptions {
  std::uint32_t width = 1150;
  std::uint32_t height = 288;
  std::uint32_t top_margin = 10;
  std::uint32_t bottom_margin = 10;
  // Width of the y label area. Negative: the area lies inside the plot, to
  // the right of the axis, and the plot uses the whole width.
  std::int32_t left_label_area = -35;
  std::uint32_t x_count = 1;  // x runs over 0 .. x_count - 1
  float y_max = 1.0f;         // y runs over 0 .. y_max
  std::uint32_t y_label_count = 0;
  std::string y_description;
  std::string font = "monospace";
  // No fixed width and a free aspect ratio: the chart stretches to the
  // width of whatever holds it, keeping its height and view box.
  bool stretch = false;
};

// The root element carries ` width="<width>" height="<height>" viewBox=...`
// (no width when stretched).
std::string render_line_chart(const LineChartOptions& options, const std::vector<LineSeries>& series);

}  // namespace vantelo::performance
