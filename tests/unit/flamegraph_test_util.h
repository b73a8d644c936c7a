#pragma once
// Reads back the frames of a flamegraph SVG as its script draws them, for
// tests: the frame data (see memtrack/src/flamegraph/script.h) decoded into
// one record per frame, in pre-order.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo::testing {

struct DrawnFrame {
  std::string name;  // as shown (and searched)
  std::string detail;
  std::string css_class;
  std::string colour;  // set when colours do not follow width
  std::uint32_t depth = 0;
  std::uint64_t start = 0;  // in count units
  std::uint64_t count = 0;
};

// The value of attribute `name` on <svg id="frames">, or "".
inline std::string frames_attribute(std::string_view svg, std::string_view name) {
  const std::size_t area = svg.find("<svg id=\"frames\"");
  if (area == std::string_view::npos) return "";
  const std::string_view head = svg.substr(area, svg.find('>', area) - area);
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return "";
  const std::size_t begin = at + key.size();
  return std::string(head.substr(begin, head.find('"', begin) - begin));
}

// Throws when the SVG has no frame data or the data does not parse.
inline std::vector<DrawnFrame> read_frames(std::string_view svg) {
  constexpr std::string_view open = "<script type=\"application/json\" id=\"frame-data\"><![CDATA[";
  const std::size_t begin = svg.find(open);
  if (begin == std::string_view::npos) throw std::runtime_error("no frame data");
  const std::size_t end = svg.find("]]>", begin + open.size());
  if (end == std::string_view::npos) throw std::runtime_error("frame data not closed");
  const nlohmann::json data = nlohmann::json::parse(svg.substr(begin + open.size(), end - begin - open.size()));
  const nlohmann::json& labels = data.at("labels");
  const nlohmann::json& numbers = data.at("frames");
  if (numbers.size() % 4 != 0) throw std::runtime_error("frame data is not four numbers a frame");
  std::vector<DrawnFrame> frames;
  std::vector<std::uint64_t> ends;
  std::int64_t previous_depth = -1;
  std::uint64_t previous_start = 0;
  for (std::size_t i = 0; i < numbers.size(); i += 4) {
    const nlohmann::json& label = labels.at(numbers[i].get<std::size_t>());
    DrawnFrame f;
    f.name = label.at(0).get<std::string>();
    if (label.size() > 1) {
      f.detail = label[1].is_string() ? label[1].get<std::string>()
                                      : data.at("prefixes").at(label[1].at(0).get<std::size_t>()).get<std::string>() +
                                            label[1].at(1).get<std::string>();
    }
    if (label.size() > 2) f.css_class = label[2].get<std::string>();
    if (label.size() > 3) f.colour = label[3].get<std::string>();
    const std::int64_t rise = numbers[i + 1].get<std::int64_t>();
    const std::int64_t depth = previous_depth + 1 - rise;
    if (rise < 0 || depth < 0) throw std::runtime_error("a frame below its caller's callees or above the root");
    f.depth = static_cast<std::uint32_t>(depth);
    f.count = numbers[i + 3].get<std::uint64_t>();
    const std::uint64_t natural = static_cast<std::int64_t>(f.depth) > previous_depth ? previous_start : ends[f.depth];
    f.start = natural + numbers[i + 2].get<std::int64_t>();
    if (ends.size() <= f.depth) ends.resize(f.depth + 1);
    ends[f.depth] = f.start + f.count;
    previous_depth = f.depth;
    previous_start = f.start;
    frames.push_back(std::move(f));
  }
  return frames;
}

inline const DrawnFrame* find_frame(const std::vector<DrawnFrame>& frames, std::string_view name) {
  for (const DrawnFrame& f : frames) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace vantelo::testing
