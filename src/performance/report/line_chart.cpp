/*
 * Draws a line chart as SVG text, appended to one string from back to front: axes, y labels,
 * description, series, then the legend, since later SVG elements paint over earlier ones. The
 * options are first turned into plot edges and two mappings, px and py, which place the data and
 * labels. A negative left_label_area means that the labels lie inside the plot, and this choice
 * also shifts the description and the legend.
 */
#include "performance/report/line_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "memtrack/src/util/xml.h"

namespace vantelo::performance {

std::string escape_xml(std::string_view text) { return memtrack::xml_escaped(text); }

namespace {

std::string rgb(const Rgb& color) {
  char text[24];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", color.red, color.green, color.blue);
  return text;
}

// Rounds to one decimal and drops a trailing ".0", which keeps the SVG short: 12.34 gives "12.3"
// and 12.0 gives "12".
std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string s = text;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// The smallest step of the form {1, 2, 5} x 10^k (at least 1, thread counts
// being whole numbers) that puts at most `count` labels above zero.
double label_step(double y_max, std::uint32_t count) {
  // Tries 1, 2, 5, 10, 20 and so on. With y_max 37 and count 5, the steps 1, 2 and 5 would give
  // 37, 18 and 7 labels, so 10 is returned, with 3. A count of 0 ends at the first step above
  // y_max.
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
  // N points span N - 1 intervals; a chart of one point or none uses 1, so that px does not divide
  // by zero.
  const double x_span = options.x_count > 1 ? options.x_count - 1 : 1;
  // A zero, negative or non-finite maximum becomes 1, which keeps py's division defined and the
  // label loop finite.
  const double y_max = options.y_max > 0 && std::isfinite(options.y_max) ? options.y_max : 1;
  // The last point lands on the last pixel column: with left 40, width 640 and x_count 5, x = 4
  // gives 40 + 599 = 639.
  auto px = [&](double x) { return left + x / x_span * (right - left - 1); };
  // SVG's y grows downwards, so values are subtracted from the bottom edge. Zero falls on the axis
  // and y_max one pixel below the top margin.
  auto py = [&](double y) { return bottom - y / y_max * (bottom - top - 1); };
  // Labels inside the plot sit right of the axis, outside ones left of it.
  const bool labels_inside = options.left_label_area < 0;
  const double label_area = std::abs(options.left_label_area);
  const std::string font = escape_xml(options.font);

  std::string svg;
  svg += "<svg width=\"" + std::to_string(options.width) + "\" height=\"" + std::to_string(options.height) +
         "\" viewBox=\"0 0 " + std::to_string(options.width) + " " + std::to_string(options.height) +
         "\" xmlns=\"http://www.w3.org/2000/svg\">\n";

  // Axes.
  svg += "<polyline fill=\"none\" stroke=\"#000000\" stroke-width=\"1\" points=\"" + num(left) + "," + num(top) + " " +
         num(left) + "," + num(bottom) + " " + num(right - 1) + "," + num(bottom) + "\"/>\n";

  // Y labels and their ticks.
  if (options.y_label_count > 0) {
    // More labels than this would only overlap on the chart's height, and
    // the count comes from data: bound the output whatever the data says.
    constexpr std::uint32_t MAX_Y_LABELS = 50;
    const double step = label_step(y_max, std::min(options.y_label_count, MAX_Y_LABELS));
    // Zero gets a label too, so there can be one more label than the count asked for. The small
    // allowance keeps a top label that differs from y_max only by rounding.
    for (double y = 0; y <= y_max + 1e-9; y += step) {
      const double ypx = py(y);
      if (labels_inside) {
        svg += "<line x1=\"" + num(left) + "\" y1=\"" + num(ypx) + "\" x2=\"" + num(left + 5) + "\" y2=\"" + num(ypx) +
               "\" stroke=\"#000000\"/>\n";
        svg += "<text x=\"" + num(left + label_area - 5) + "\" y=\"" + num(ypx) +
               "\" dy=\"0.35em\" text-anchor=\"end\" font-family=\"" + font + "\" font-size=\"12\">" + num(y) +
               "</text>\n";
      } else {
        svg += "<line x1=\"" + num(left - 5) + "\" y1=\"" + num(ypx) + "\" x2=\"" + num(left) + "\" y2=\"" + num(ypx) +
               "\" stroke=\"#000000\"/>\n";
        svg += "<text x=\"" + num(left - 7) + "\" y=\"" + num(ypx) +
               "\" dy=\"0.35em\" text-anchor=\"end\" font-family=\"" + font + "\" font-size=\"12\">" + num(y) +
               "</text>\n";
      }
    }
  }
  if (!options.y_description.empty()) {
    // The text is rotated about its own anchor point, so x and y are the centre of the upright
    // text.
    const double x = labels_inside ? left + label_area + 10 : 12;
    const double y = (top + bottom) / 2;
    svg += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" transform=\"rotate(-90 " + num(x) + " " + num(y) +
           ")\" text-anchor=\"middle\" font-family=\"" + font + "\" font-size=\"12\">" +
           escape_xml(options.y_description) + "</text>\n";
  }

  // Series: one polyline per run of finite values.
  for (const LineSeries& line : series) {
    std::string points;
    // Ends the current run. An empty run writes nothing, so neighbouring gaps leave no empty
    // elements: the values 1, 2, NaN, NaN, 3 give two polylines.
    auto flush = [&] {
      if (!points.empty()) {
        svg += "<polyline fill=\"none\" stroke=\"" + rgb(line.color) + "\" stroke-width=\"1\" points=\"" + points +
               "\"/>\n";
      }
      points.clear();
    };
    for (std::size_t i = 0; i < line.values.size(); ++i) {
      if (!std::isfinite(line.values[i])) {
        flush();
        continue;
      }
      if (!points.empty()) points += ' ';
      points += num(px(static_cast<double>(i))) + "," + num(py(line.values[i]));
    }
    // The last run has no gap after it to end it, so without this call it would be lost.
    flush();
  }

  // Legend box in the upper left corner of the plot, past the y labels.
  if (!series.empty()) {
    const double box_x = left + (labels_inside ? label_area + 25 : 10);
    const double box_y = top + 5;
    const double row = 18;
    std::size_t longest = 0;
    for (const LineSeries& line : series) longest = std::max(longest, line.label.size());
    // The width is estimated at 7.5 pixels per byte of the longest label: 12 bytes give 30 + 90 +
    // 10 = 130. Characters of several bytes make the box wider than the text needs.
    const double box_w = 30 + 7.5 * static_cast<double>(longest) + 10;
    const double box_h = row * static_cast<double>(series.size()) + 6;
    svg += "<rect x=\"" + num(box_x) + "\" y=\"" + num(box_y) + "\" width=\"" + num(box_w) + "\" height=\"" +
           num(box_h) + "\" fill=\"#FFFFFF\" stroke=\"#000000\"/>\n";
    for (std::size_t i = 0; i < series.size(); ++i) {
      const double mark_x = box_x + 15;
      // Centres the mark in its row: the first lies 3 + 9 = 12 pixels below the box's top, the
      // next 18 further down.
      const double mark_y = box_y + 3 + row * (static_cast<double>(i) + 0.5);
      // The mark spans (x - 5, y + 1) to (x + 5, y): a short bar in the colour.
      svg += "<rect x=\"" + num(mark_x - 5) + "\" y=\"" + num(mark_y) + "\" width=\"10\" height=\"1\" fill=\"" +
             rgb(series[i].color) + "\" stroke=\"" + rgb(series[i].color) + "\"/>\n";
      svg += "<text x=\"" + num(mark_x + 15) + "\" y=\"" + num(mark_y) + "\" dy=\"0.35em\" font-family=\"" + font +
             "\" font-size=\"12\">" + escape_xml(series[i].label) + "</text>\n";
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace vantelo::performance
