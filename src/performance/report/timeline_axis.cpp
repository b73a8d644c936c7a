/*
 * Turns a job's total time into eleven evenly spaced labels and draws them as a standalone SVG
 * ruler. The total goes to the label builder, which formats each tenth of it in units chosen by
 * the total, and the dump function puts the results at matching tenths of the width. The C++ side
 * draws every label; a script embedded in the SVG resizes and thins them in the browser.
 */
#include "performance/report/timeline_axis.h"

#include <limits>

namespace vantelo::performance {

std::string elapsed_ms_to_string(std::uint64_t elapsed_ms, std::uint64_t total_ms) {
  // The total, not the elapsed value, picks the format, so all labels of one axis share their
  // units: with a total of 90'000, 9'000 ms reads "0m 9s".
  if (total_ms <= 60'000) {
    std::string millis = std::to_string(elapsed_ms % 1000);
    // Pads to three digits, so 1'005 ms gives "1.005s"; the remainder is below 1000, so the number
    // of zeros cannot go negative.
    millis.insert(0, 3 - millis.size(), '0');
    return std::to_string(elapsed_ms / 1000) + "." + millis + "s";
  }
  if (total_ms <= 3'600'000) {
    const std::uint64_t seconds = elapsed_ms / 1000;
    return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
  }
  const std::uint64_t minutes = elapsed_ms / 60'000;
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::array<std::string, 11> timeline_axis_labels(std::uint64_t total_ms) {
  std::array<std::string, 11> labels;
  for (std::uint64_t i = 0; i < labels.size(); ++i) {
    // Multiplying before dividing keeps the fraction: a total of 15 gives 13 at i = 9, not 9. A
    // product beyond 64 bits is pinned to the maximum instead of wrapping, and i = 0 is tested
    // first because the bound divides by i.
    const std::uint64_t scaled = (i != 0 && total_ms > std::numeric_limits<std::uint64_t>::max() / i)
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : total_ms * i;
    labels[i] = elapsed_ms_to_string(scaled / 10, total_ms);
  }
  return labels;
}

util::Result<std::string> dump_timeline_axis(std::uint64_t total_ms) {
  const TimeAxis axis{timeline_axis_labels(total_ms)};
  constexpr std::uint32_t W = TimeAxis::WIDTH;
  constexpr std::uint32_t H = TimeAxis::HEIGHT + 2 * TimeAxis::MARGIN;
  constexpr std::uint32_t LINE_Y = TimeAxis::MARGIN + 26;
  const std::string stroke =
      "stroke=\"#000000\" stroke-width=\"1\" fill=\"none\" vector-effect=\"non-scaling-stroke\" "
      "shape-rendering=\"crispEdges\"";

  std::string svg;
  svg += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  svg += "<svg id=\"svg\" width=\"100%\" height=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
         std::to_string(W) + " " + std::to_string(H) + "\">\n";
  svg +=
      "<style type=\"text/css\">\n"
      "text { font-family: monospace; font-size: 14px; fill: #000000; }\n"
      "svg { background-color: #fcfcfc; }\n"
      "</style>\n";
  // Font sizes scale with the view box, so the script multiplies 14 by W over the rendered width:
  // at half of W it sets 28px. Thinning goes by index, so the labels must stay the only text
  // elements, in time order.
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
  svg += "<path " + stroke + " d=\"M0 " + std::to_string(LINE_Y) + " L" + std::to_string(W - 1) + " " +
         std::to_string(LINE_Y) + "\"/>\n";
  for (std::uint32_t i = 0; i <= 10; ++i) {
    // i / 10 is 1 only for the last tick, which moves it from W to W - 1, where the axis line
    // ends.
    const std::string x = std::to_string(i * W / 10 - i / 10);
    const char* anchor = i == 0 ? "start" : (i == 10 ? "end" : "middle");
    svg += "<path " + stroke + " d=\"M" + x + " " + std::to_string(LINE_Y) + " L" + x + " " +
           std::to_string(LINE_Y - 10) + "\"/>\n";
    // Labels are digits and unit letters only; nothing to escape.
    svg += "<text x=\"" + x + "\" y=\"" + std::to_string(LINE_Y - 12) + "\" text-anchor=\"" + anchor + "\">" +
           axis.labels[i] + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace vantelo::performance
