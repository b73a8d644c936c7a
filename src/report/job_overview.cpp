#include "report/job_overview.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "memtrack/src/memorytracking/callstack.h"
#include "report/prof_lines.h"

namespace vantelo::report {
namespace {

constexpr std::uint64_t MIB_TENTH = 1048576 / 10;

struct Stack {
  std::vector<std::string_view> frames;
  std::uint64_t count = 0;
};

std::vector<Stack> read_stacks(std::string_view prof) {
  std::vector<Stack> stacks;
  for (const ProfStack& s : read_prof_stacks(prof)) stacks.push_back(Stack{split_frames(s.stack), s.count});
  return stacks;
}

// "file:line (function)" -> "file:line function" (file shortened by roots
// when shorten); other frames as they are.
std::string location_text(std::string_view frame, const std::vector<std::string>* roots) {
  const auto at = parse_frame_location(frame);
  if (!at) return std::string(frame);
  const std::string_view file = roots != nullptr ? memtrack::shorten_filename(at->file, *roots) : at->file;
  std::string out(file);
  out += ':';
  out += at->line;
  out += ' ';
  out += at->function;
  return out;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

// Sums counts per frame key, keeping first-seen order for ties.
std::vector<TopLine> top_of(const std::vector<std::pair<std::string_view, std::uint64_t>>& items, std::uint64_t whole,
                            const std::vector<std::string>& roots, std::size_t n,
                            std::string (*amount_text)(std::uint64_t)) {
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::pair<std::string_view, std::uint64_t>> totals;
  for (const auto& [frame, count] : items) {
    auto [it, inserted] = index.emplace(frame, totals.size());
    if (inserted) totals.emplace_back(frame, 0);
    totals[it->second].second += count;
  }
  std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<TopLine> out;
  for (const auto& [frame, total] : totals) {
    if (out.size() == n || total == 0) break;
    out.push_back(TopLine{location_text(frame, &roots), location_text(frame, nullptr), total, amount_text(total),
                          percent(total, whole)});
  }
  return out;
}

std::string append_fixed(std::string out, double value, int decimals) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  out.append(buf, ec == std::errc() ? end : buf);
  return out;
}

}  // namespace

std::string format_seconds(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  char buf[64];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  } else {
    const auto whole = static_cast<long long>(std::llround(seconds));
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld (%.0f s)", whole / 3600, whole / 60 % 60, whole % 60, seconds);
  }
  return buf;
}

std::string format_mib(std::uint64_t bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::vector<TopLine> top_memory_lines(std::string_view peak_memory_prof, std::uint64_t peak_bytes,
                                      const std::vector<std::string>& roots, std::size_t n) {
  std::vector<Stack> stacks = read_stacks(peak_memory_prof);
  std::vector<std::pair<std::string_view, std::uint64_t>> items;
  for (const Stack& s : stacks) items.emplace_back(s.frames.back(), s.count);
  std::vector<TopLine> lines = top_of(items, peak_bytes, roots, n, format_mib);
  // A row that reads "0.0 MiB" tells nothing.
  std::erase_if(lines, [](const TopLine& line) { return line.amount < MIB_TENTH / 2; });
  return lines;
}

std::vector<TopLine> top_time_lines(std::string_view cpu_time_prof, const std::vector<std::string>& roots,
                                    std::size_t n) {
  std::vector<Stack> stacks = read_stacks(cpu_time_prof);
  std::vector<std::pair<std::string_view, std::uint64_t>> items;
  std::uint64_t total_us = 0;
  for (const Stack& s : stacks) {
    if (s.frames.empty()) continue;
    total_us += s.count;
    items.emplace_back(s.frames.back(), s.count);
  }
  return top_of(items, total_us, roots, n,
                [](std::uint64_t us) { return format_seconds(static_cast<double>(us) / 1e6); });
}

std::string memory_chart_svg(const MemoryOverTime& memory) {
  constexpr double W = 1000;
  constexpr double H = 100;
  // The peak reaches 92% of the height, so its line never hides in the edge.
  constexpr double TOP = 0.92;
  std::uint64_t highest = memory.peak_bytes;
  for (const auto& span : memory.spans) highest = std::max(highest, span.bytes);
  const bool draw_limit =
      memory.limit_bytes && *memory.limit_bytes > 0 && highest > 0 && *memory.limit_bytes <= highest * LIMIT_SCALE;
  if (draw_limit) highest = std::max(highest, *memory.limit_bytes);
  const double duration = static_cast<double>(std::max<std::uint64_t>(memory.duration_ms, 1));
  const auto x_of = [&](std::uint64_t ms) { return std::min(W, static_cast<double>(ms) / duration * W); };
  const auto y_of = [&](std::uint64_t bytes) {
    return highest == 0 ? H : H - static_cast<double>(bytes) / static_cast<double>(highest) * H * TOP;
  };

  // The chart's 0..1000 sits where a thread timeline's frames sit in its
  // 1200 wide drawing (10 units in from either side), so a moment is at the
  // same place in both, at any zoom.
  std::string svg =
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-8.475 0 1016.95 100\" preserveAspectRatio=\"none\" "
      "width=\"100%\" height=\"100%\">\n"
      "<rect x=\"-8.475\" y=\"0\" width=\"1016.95\" height=\"100\" fill=\"#fcfcfc\"/>\n";
  if (!memory.spans.empty()) {
    std::string d = "M0 100";
    double last_x = 0;
    for (const auto& span : memory.spans) {
      const double y = y_of(span.bytes);
      d = append_fixed(d + " L", x_of(span.start_ms), 1);
      d = append_fixed(d + " ", y, 1);
      last_x = x_of(span.end_ms);
      d = append_fixed(d + " L", last_x, 1);
      d = append_fixed(d + " ", y, 1);
    }
    d = append_fixed(d + " L", last_x, 1) + " 100 Z";
    svg += "<path class=\"memory\" d=\"" + d +
           "\" fill=\"#c8c8ff\" stroke=\"#4b4bc8\" stroke-width=\"1.5\" vector-effect=\"non-scaling-stroke\"/>\n";
  }
  if (memory.peak_at_ms) {
    const std::string x = append_fixed("", x_of(*memory.peak_at_ms), 1);
    svg += "<line class=\"peak\" x1=\"" + x + "\" x2=\"" + x +
           "\" y1=\"0\" y2=\"100\" stroke=\"#d62728\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>\n";
  }
  if (draw_limit) {
    const std::string y = append_fixed("", y_of(*memory.limit_bytes), 1);
    svg += "<line class=\"limit\" x1=\"0\" x2=\"1000\" y1=\"" + y + "\" y2=\"" + y +
           "\" stroke=\"#d62728\" stroke-width=\"1\" stroke-dasharray=\"6 4\" vector-effect=\"non-scaling-stroke\">"
           "<title>Memory limit (cgroup): " +
           format_mib(*memory.limit_bytes) + "</title></line>\n";
  }
  svg += "</svg>\n";
  return svg;
}

std::string memory_limit_text(std::uint64_t limit_bytes, std::uint64_t peak_bytes) {
  return format_mib(limit_bytes) + "; the peak was " + percent(peak_bytes, limit_bytes) + " of it";
}

}  // namespace vantelo::report
