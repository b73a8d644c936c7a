#include "report/speedscope.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

namespace vantelo::report {
namespace {

constexpr std::string_view SCHEMA = "https://www.speedscope.app/file-format-schema.json";

nlohmann::json frame_of(std::string_view text) {
  // "file:line (function)"; anything else is a name alone.
  if (text.ends_with(')')) {
    const std::size_t open = text.rfind(" (");
    const std::size_t colon = open == std::string_view::npos ? open : text.rfind(':', open);
    if (colon != std::string_view::npos && colon > 0) {
      const std::string_view digits = text.substr(colon + 1, open - colon - 1);
      std::uint64_t line = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        return {{"name", std::string(text.substr(open + 2, text.size() - open - 3))},
                {"file", std::string(text.substr(0, colon))},
                {"line", line}};
      }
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
  while (!prof.empty()) {
    const std::size_t eol = prof.find('\n');
    const std::string_view line = prof.substr(0, eol);
    prof.remove_prefix(eol == std::string_view::npos ? prof.size() : eol + 1);
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) continue;
    const std::string_view stack = line.substr(0, space);
    const std::string_view digits = line.substr(space + 1);
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size() || count == 0) continue;
    if (stack.starts_with("No data available, perhaps") || stack.starts_with("No runtime data available, perhaps")) {
      continue;
    }
    nlohmann::json sample = nlohmann::json::array();
    for (std::size_t begin = 0;;) {
      const std::size_t semi = stack.find(';', begin);
      const std::string_view frame =
          stack.substr(begin, semi == std::string_view::npos ? std::string_view::npos : semi - begin);
      auto [it, inserted] = frame_index.emplace(frame, frames.size());
      if (inserted) frames.push_back(frame_of(frame));
      sample.push_back(it->second);
      if (semi == std::string_view::npos) break;
      begin = semi + 1;
    }
    samples.push_back(std::move(sample));
    const std::uint64_t weight = count * profile.weight_per_count;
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
