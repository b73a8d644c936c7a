/*
 * Draws a time axis as SVG text: a horizontal line with eleven ticks, each with a label above it.
 * The labels are computed first, all from the same total, and then placed at tenths of the width.
 * A script in the document resizes and thins them in the browser.
 */
#include "report/timeline_axis.h"

#include <fmt/format.h>

#include <iterator>

#include "vantelo/util/saturating.h"

namespace vantelo::performance {

// Remainders are cut off, not rounded: 95999 ms on a three-minute axis is "1m 35s". The bounds
// belong to the finer form, so a total of exactly 60000 ms ends in "60.000s".
std::string elapsed_ms_to_string(std::uint64_t elapsed_ms, std::uint64_t total_ms) {
  if (total_ms <= 60'000) return fmt::format("{}.{:03}s", elapsed_ms / 1000, elapsed_ms % 1000);
  if (total_ms <= 3'600'000) {
    const std::uint64_t seconds = elapsed_ms / 1000;
    return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  }
  const std::uint64_t minutes = elapsed_ms / 60'000;
  return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

std::array<std::string, 11> timeline_axis_labels(std::uint64_t total_ms) {
  std::array<std::string, 11> labels;
  for (std::uint64_t i = 0; i < labels.size(); ++i) {
    // Multiplying before dividing keeps the last label equal to the total: 1005 ms gives 10050 /
    // 10 = 1005, where dividing first would give 1000.
    labels[i] = elapsed_ms_to_string(util::saturating_mul(total_ms, i) / 10, total_ms);
  }
  return labels;
}

util::Result<std::string> dump_timeline_axis(std::uint64_t total_ms) {
  const TimeAxis axis{timeline_axis_labels(total_ms)};
  constexpr std::uint32_t W = TimeAxis::WIDTH;
  constexpr std::uint32_t H = TimeAxis::HEIGHT + 2 * TimeAxis::MARGIN;
  // With these constants the drawing is 50 units high and the line lies at 36; ticks reach up to
  // 26 and label baselines sit at 24.
  constexpr std::uint32_t LINE_Y = TimeAxis::MARGIN + 26;
  const std::string stroke =
      "stroke=\"#000000\" stroke-width=\"1\" fill=\"none\" vector-effect=\"non-scaling-stroke\" "
      "shape-rendering=\"crispEdges\"";

  std::string svg;
  auto out = std::back_inserter(svg);
  svg += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  fmt::format_to(out,
                 "<svg id=\"svg\" width=\"100%\" height=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" "
                 "viewBox=\"0 0 {} {}\">\n",
                 W, H);
  svg +=
      "<style type=\"text/css\">\n"
      "text { font-family: monospace; font-size: 14px; fill: #000000; }\n"
      "svg { background-color: #fcfcfc; }\n"
      "</style>\n";
  // The viewBox scales text along with the drawing, so the script enlarges the font by the
  // inverse: at 600 px wide, 1200 / 600 * 14 is 28 units, shown as 14 px. The size is set before
  // the boxes are measured, since their widths depend on it. Each step divides 10, which is why
  // the last label survives.
  svg +=
      "<script type=\"text/ecmascript\"><![CDATA[\n"
      "function keepFontSize() {\n"
      "  var svg = document.getElementById(\"svg\");\n"
      "  var width = svg.getBoundingClientRect().width;\n"
      "  if (!width) return;\n"
      "  var size = Math.round(" +
      std::to_string(W) +
      " / width * 14) + \"px\";\n"
      "  var texts = document.getElementsByTagName(\"text\");\n"
      "  for (var i = 0; i < texts.length; i++) texts[i].style.fontSize = size;\n"
      "  // A narrow window cannot hold eleven labels: show every second, or\n"
      "  // every fifth (always the first and the last), until none touch.\n"
      "  var steps = [1, 2, 5, 10];\n"
      "  for (var s = 0; s < steps.length; s++) {\n"
      "    var right = -Infinity, apart = true;\n"
      "    for (var k = 0; k < texts.length; k++) {\n"
      "      texts[k].style.display = k % steps[s] === 0 ? \"\" : \"none\";\n"
      "    }\n"
      "    for (var k = 0; k < texts.length; k += steps[s]) {\n"
      "      var box = texts[k].getBoundingClientRect();\n"
      "      if (box.left < right + 6) apart = false;\n"
      "      right = box.right;\n"
      "    }\n"
      "    if (apart) break;\n"
      "  }\n"
      "}\n"
      "window.addEventListener(\"load\", keepFontSize);\n"
      "window.addEventListener(\"resize\", keepFontSize);\n"
      "]]></script>\n";
  fmt::format_to(out, "<path {} d=\"M0 {} L{} {}\"/>\n", stroke, LINE_Y, W - 1, LINE_Y);
  for (std::uint32_t i = 0; i <= 10; ++i) {
    // The second term is 1 only for the last tick, moving it from 1200 to 1199, where the line
    // ends; at 1200 it would sit on the edge of the viewBox.
    const std::uint32_t x = i * W / 10 - i / 10;
    // The outer labels grow inwards from their ticks; centred, half of each would fall outside the
    // drawing.
    const char* anchor = i == 0 ? "start" : (i == 10 ? "end" : "middle");
    fmt::format_to(out, "<path {} d=\"M{} {} L{} {}\"/>\n", stroke, x, LINE_Y, x, LINE_Y - 10);
    // Labels are digits and unit letters only; nothing to escape.
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\" text-anchor=\"{}\">{}</text>\n", x, LINE_Y - 12, anchor,
                   axis.labels[i]);
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace vantelo::performance
