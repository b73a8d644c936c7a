#include "report/line_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "memtrack/src/util/svg.h"

namespace vantelo::performance {
namespace {

// Coordinates to a tenth of a pixel.
std::string num(double value) { return memtrack::svg::number(value, 1); }

std::string rgb(const Rgb& color) {
  return fmt::format("#{:02X}{:02X}{:02X}", unsigned{color.red}, unsigned{color.green}, unsigned{color.blue});
}

// The smallest step of the form {1, 2, 5} x 10^k (at least 1, thread counts
// being whole numbers) that puts at most `count` labels above zero.
double label_step(double y_max, std::uint32_t count) {
  for (double magnitude = 1;; magnitude *= 10) {
    for (double factor : {1.0, 2.0, 5.0}) {
      const double step = factor * magnitude;
      if (std::floor(y_max / step) <= count || !std::isfinite(step)) return step;
    }
  }
}

}  // namespace

std::string render_line_chart(const LineChartOptions& options, const std::vector<LineSeries>& series) {
  const double left = options.left_label_area > 0 ? options.left_label_area : 0;
  const double right = options.width;
  const double top = options.top_margin;
  const double bottom = options.height > options.bottom_margin ? options.height - options.bottom_margin : 0;
  const double x_span = options.x_count > 1 ? options.x_count - 1 : 1;
  const double y_max = options.y_max > 0 && std::isfinite(options.y_max) ? options.y_max : 1;
  auto px = [&](double x) { return left + x / x_span * (right - left - 1); };
  auto py = [&](double y) { return bottom - y / y_max * (bottom - top - 1); };
  // Labels inside the plot sit right of the axis, outside ones left of it.
  const bool labels_inside = options.left_label_area < 0;
  const double label_area = std::abs(options.left_label_area);
  const std::string font = memtrack::svg::text(options.font);

  std::string svg;
  auto out = std::back_inserter(svg);
  if (options.stretch) {
    fmt::format_to(out, "<svg  preserveAspectRatio=\"none\" height=\"{1}\" viewBox=\"0 0 {0} {1}\"", options.width,
                   options.height);
  } else {
    fmt::format_to(out, "<svg width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\"", options.width, options.height);
  }
  svg += " xmlns=\"http://www.w3.org/2000/svg\">\n";

  // Axes.
  fmt::format_to(out, "<polyline fill=\"none\" stroke=\"#000000\" stroke-width=\"1\" points=\"{},{} {},{} {},{}\"/>\n",
                 num(left), num(top), num(left), num(bottom), num(right - 1), num(bottom));

  // Y labels and their ticks.
  if (options.y_label_count > 0) {
    // More labels than this would only overlap on the chart's height, and
    // the count comes from data: bound the output whatever the data says.
    constexpr std::uint32_t MAX_Y_LABELS = 50;
    const double step = label_step(y_max, std::min(options.y_label_count, MAX_Y_LABELS));
    const double tick_from = labels_inside ? left : left - 5;
    const double label_x = labels_inside ? left + label_area - 5 : left - 7;
    for (double y = 0; y <= y_max + 1e-9; y += step) {
      const std::string ypx = num(py(y));
      fmt::format_to(out, "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#000000\"/>\n", num(tick_from), ypx,
                     num(tick_from + 5), ypx);
      fmt::format_to(out,
                     "<text x=\"{}\" y=\"{}\" dy=\"0.35em\" text-anchor=\"end\" font-family=\"{}\" "
                     "font-size=\"12\">{}</text>\n",
                     num(label_x), ypx, font, num(y));
    }
  }
  if (!options.y_description.empty()) {
    const std::string x = num(labels_inside ? left + label_area + 10 : 12);
    const std::string y = num((top + bottom) / 2);
    fmt::format_to(out,
                   "<text x=\"{0}\" y=\"{1}\" transform=\"rotate(-90 {0} {1})\" text-anchor=\"middle\" "
                   "font-family=\"{2}\" font-size=\"12\">{3}</text>\n",
                   x, y, font, memtrack::svg::text(options.y_description));
  }

  // Series: one polyline per run of finite values.
  for (const LineSeries& line : series) {
    std::string points;
    auto flush = [&] {
      if (!points.empty()) {
        fmt::format_to(out, "<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1\" points=\"{}\"/>\n",
                       rgb(line.color), points);
      }
      points.clear();
    };
    for (std::size_t i = 0; i < line.values.size(); ++i) {
      if (!std::isfinite(line.values[i])) {
        flush();
        continue;
      }
      if (!points.empty()) points += ' ';
      fmt::format_to(std::back_inserter(points), "{},{}", num(px(static_cast<double>(i))), num(py(line.values[i])));
    }
    flush();
  }

  // Legend box in the upper left corner of the plot, past the y labels.
  if (!series.empty()) {
    const double box_x = left + (labels_inside ? label_area + 25 : 10);
    const double box_y = top + 5;
    const double row = 18;
    std::size_t longest = 0;
    for (const LineSeries& line : series) longest = std::max(longest, line.label.size());
    const double box_w = 30 + 7.5 * static_cast<double>(longest) + 10;
    const double box_h = row * static_cast<double>(series.size()) + 6;
    fmt::format_to(out, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#FFFFFF\" stroke=\"#000000\"/>\n",
                   num(box_x), num(box_y), num(box_w), num(box_h));
    for (std::size_t i = 0; i < series.size(); ++i) {
      const double mark_x = box_x + 15;
      const double mark_y = box_y + 3 + row * (static_cast<double>(i) + 0.5);
      const std::string colour = rgb(series[i].color);
      // The mark spans (x - 5, y + 1) to (x + 5, y): a short bar in the colour.
      fmt::format_to(out, "<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"1\" fill=\"{}\" stroke=\"{}\"/>\n",
                     num(mark_x - 5), num(mark_y), colour, colour);
      fmt::format_to(out, "<text x=\"{}\" y=\"{}\" dy=\"0.35em\" font-family=\"{}\" font-size=\"12\">{}</text>\n",
                     num(mark_x + 15), num(mark_y), font, memtrack::svg::text(series[i].label));
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace vantelo::performance
