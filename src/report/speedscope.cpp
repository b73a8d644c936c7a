/*
 * Turns profile data into speedscope JSON text by two routes, one from collapsed-stack text and
 * one from per-thread timelines. Both give each distinct frame text one slot in a shared table, so
 * a sample is just a list of table indices, with its weight at the same position in a parallel
 * array. The text route lays stacks end to end from zero, while the thread route derives each
 * profile's start and end from positions in the timeline. The frame table can be moved into the
 * document only after the last sample has been built.
 */
#include "report/speedscope.h"

#include <algorithm>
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

// The frame table of one file: each distinct frame text once.
class Frames {
 public:
  // The map keys are views, so the text passed in must outlive this table.
  std::size_t index(std::string_view text) {
    // The size is read before the push, so a new text gets the slot it is about to fill: the third
    // distinct frame gets 2. For a known text, emplace changes nothing and yields the old slot.
    auto [it, inserted] = index_.emplace(text, frames_.size());
    if (inserted) frames_.push_back(frame_of(text));
    return it->second;
  }
  // Callable only on an rvalue, because it empties the table while the index still holds the old
  // slots; no index() call may follow.
  nlohmann::json take() && { return std::move(frames_); }

 private:
  nlohmann::json frames_ = nlohmann::json::array();
  std::unordered_map<std::string_view, std::size_t> index_;
};

std::string dump(const nlohmann::json& doc) {
  // Replacement, not an exception, for text that is not UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json sampled_profile(std::string_view name, std::string_view unit, std::uint64_t start, std::uint64_t end,
                               nlohmann::json samples, nlohmann::json weights) {
  return {{"type", "sampled"}, {"name", std::string(name)},     {"unit", std::string(unit)},    {"startValue", start},
          {"endValue", end},   {"samples", std::move(samples)}, {"weights", std::move(weights)}};
}

}  // namespace

std::string speedscope_threads_json(const std::vector<SpeedscopeThread>& threads, std::uint64_t value_ms,
                                    std::string_view name, std::string_view exporter) {
  Frames frames;
  nlohmann::json profiles = nlohmann::json::array();
  for (const SpeedscopeThread& thread : threads) {
    // Starting at the size marks "nothing sampled yet", which the check after the loop relies on;
    // `last` means something only once `first` has moved.
    std::size_t first = thread.values.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < thread.values.size(); ++i) {
      if (!thread.values[i]) continue;
      first = std::min(first, i);
      last = i;
    }
    if (first == thread.values.size()) continue;
    nlohmann::json samples = nlohmann::json::array();
    nlohmann::json weights = nlohmann::json::array();
    // With value_ms 47 and values absent, A, absent, B, absent, first is 1 and last is 3. That
    // gives three samples, the middle one empty, running from 47 to 188, and their weights add up
    // to the same 141.
    for (std::size_t i = first; i <= last; ++i) {
      nlohmann::json sample = nlohmann::json::array();
      if (const std::optional<std::string>& stack = thread.values[i]) {
        for (const std::string_view frame : split_frames(*stack)) sample.push_back(frames.index(frame));
      }
      samples.push_back(std::move(sample));
      weights.push_back(value_ms);
    }
    profiles.push_back(sampled_profile(thread.name, "milliseconds", first * value_ms, (last + 1) * value_ms,
                                       std::move(samples), std::move(weights)));
  }
  // activeProfileIndex is 0 below, so there must be a profile at that position.
  if (profiles.empty()) {
    profiles.push_back(sampled_profile(name, "milliseconds", 0, 0, nlohmann::json::array(), nlohmann::json::array()));
  }
  const nlohmann::json doc = {
      {"$schema", SCHEMA},
      {"shared", {{"frames", std::move(frames).take()}}},
      {"profiles", std::move(profiles)},
      {"name", std::string(name)},
      {"activeProfileIndex", 0},
      {"exporter", std::string(exporter)},
  };
  return dump(doc);
}

std::string speedscope_json(std::string_view prof, const SpeedscopeProfile& profile, std::string_view exporter) {
  nlohmann::json frames = nlohmann::json::array();
  std::unordered_map<std::string_view, std::size_t> frame_index;
  nlohmann::json samples = nlohmann::json::array();
  nlohmann::json weights = nlohmann::json::array();
  std::uint64_t total = 0;
  for (const ProfStack& s : read_prof_stacks(prof)) {
    // Skipped before its frames are looked up, so a stack with no count adds neither a sample nor
    // table entries.
    if (s.count == 0) continue;
    nlohmann::json sample = nlohmann::json::array();
    for (const std::string_view frame : split_frames(s.stack)) {
      auto [it, inserted] = frame_index.emplace(frame, frames.size());
      if (inserted) frames.push_back(frame_of(frame));
      sample.push_back(it->second);
    }
    samples.push_back(std::move(sample));
    // A count of 3 at 47 per count weighs 141. The running total becomes endValue, so the
    // profile's length matches the sum of its weights.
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
  return dump(doc);
}

}  // namespace vantelo::report
