#include "report/speedscope.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "report/prof_lines.h"

namespace vantelo::report {
namespace {

constexpr std::string_view SCHEMA = "https://www.speedscope.app/file-format-schema.json";

nlohmann::json frame_of(std::string_view text) {
  // "file:line (function)"; anything else is a name alone.
  if (const auto at = parse_frame_location(text); at && !at->file.empty()) {
    std::uint64_t line = 0;
    const auto [end, ec] = std::from_chars(at->line.data(), at->line.data() + at->line.size(), line);
    if (ec == std::errc() && end == at->line.data() + at->line.size()) {
      return {{"name", std::string(at->function)}, {"file", std::string(at->file)}, {"line", line}};
    }
  }
  return {{"name", std::string(text)}};
}

}  // namespace

std::string speedscope_json(std::string_view prof, const SpeedscopeProfile& profile, std::string_view exporter) {
  nlohmann::json frames = nlohmann::json::array();
  std::unordered_map<std::string_view, std::size_t> frame_index;
  nlohmann::json samples = nlohmann::json::array();
  nlohmann::json weights = nlohmann::json::array();
  std::uint64_t total = 0;
  for (const ProfStack& s : read_prof_stacks(prof)) {
    if (s.count == 0) continue;
    nlohmann::json sample = nlohmann::json::array();
    for (const std::string_view frame : split_frames(s.stack)) {
      auto [it, inserted] = frame_index.emplace(frame, frames.size());
      if (inserted) frames.push_back(frame_of(frame));
      sample.push_back(it->second);
    }
    samples.push_back(std::move(sample));
    const std::uint64_t weight = s.count * profile.weight_per_count;
    weights.push_back(weight);
    total += weight;
  }
  nlohmann::json doc = {
      {"$schema", SCHEMA},
      {"shared", {{"frames", std::move(frames)}}},
      {"profiles", nlohmann::json::array({{{"type", "sampled"},
                                           {"name", profile.name},
                                           {"unit", profile.unit},
                                           {"startValue", 0},
                                           {"endValue", total},
                                           {"samples", std::move(samples)},
                                           {"weights", std::move(weights)}}})},
      {"name", profile.name},
      {"activeProfileIndex", 0},
      {"exporter", std::string(exporter)},
  };
  // Replacement, not an exception, for text that is not UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantelo::report
