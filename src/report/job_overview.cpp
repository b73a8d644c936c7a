/*
 * Turns profile text and memory readings into the pieces of a job summary: ranked source lines,
 * formatted amounts, plain-text tables and an SVG chart of memory over time. A profile is parsed
 * into weighted stacks; top_lines picks at most one frame per stack for each of two rankings, and
 * top_of adds up equal frames, sorts them and renders the rows. Weights are bare integers, so the
 * caller passes a matching formatter and the whole that shares are measured against. The functions
 * keep no state between calls.
 */
#include "report/job_overview.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "memtrack/src/memorytracking/callstack.h"
#include "report/prof_lines.h"
#include "report/timeline_elements.h"

namespace vantelo::report {
namespace {

// Integer division gives 104857 bytes. Half of that, 52428, is the cut-off in top_memory_lines,
// about 0.05 MiB, which is where a figure with one decimal turns from 0.0 to 0.1.
constexpr std::uint64_t MIB_TENTH = 1048576 / 10;

// A frame with the native threads' pseudo-function (see
// native_thread::NON_PYTHON_THREAD_FUNCTION) stands for memory or time of a
// thread that had no Python stack; its file is the library that started the
// thread and it has no line.
constexpr std::string_view NON_PYTHON_THREAD = "non-python-thread";

// "file:line (function)" -> "file:line function" (file shortened by roots
// when shorten); a native thread's frame as what it is; other frames as they
// are.
std::string location_text(std::string_view frame, const std::vector<std::string>* roots) {
  // Text that does not parse as a location passes through unchanged, so such a frame still gets a
  // row. A null `roots` asks for the full path.
  const auto at = parse_frame_location(frame);
  if (!at) return std::string(frame);
  if (at->function == NON_PYTHON_THREAD) {
    return "(threads of " + std::string(roots != nullptr ? performance::library_short_name(at->file) : at->file) +
           " with no Python code running)";
  }
  const std::string_view file = roots != nullptr ? memtrack::shorten_filename(at->file, *roots) : at->file;
  std::string out(file);
  out += ':';
  out += at->line;
  out += ' ';
  out += at->function;
  return out;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  // With no whole there is no share to give, and a dash also avoids dividing by zero.
  if (whole == 0) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

// Sums counts per frame key, keeping first-seen order for ties.
std::vector<TopLine> top_of(const std::vector<std::pair<std::string_view, std::uint64_t>>& items, std::uint64_t whole,
                            const std::vector<std::string>& roots, std::size_t n,
                            std::string (*amount_text)(std::uint64_t)) {
  // Maps a frame to its position in `totals`, not to an element, because `totals` may reallocate
  // as it grows. The keys are views, so the text behind `items` must outlive this call; the
  // returned rows hold their own copies.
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
    // The totals are in descending order, so the first zero means that only zeros follow.
    if (out.size() == n || total == 0) break;
    out.push_back(TopLine{location_text(frame, &roots), location_text(frame, nullptr), total, amount_text(total),
                          percent(total, whole), std::string(frame)});
  }
  return out;
}

std::string seconds_of_microseconds(std::uint64_t us) { return format_seconds(static_cast<double>(us) / 1e6); }

// Uses to_chars because SVG needs a point as the decimal separator, while printf follows the
// process's locale. If the number does not fit the buffer, nothing is appended.
std::string append_fixed(std::string out, double value, int decimals) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  out.append(buf, ec == std::errc() ? end : buf);
  return out;
}

}  // namespace

std::string format_seconds(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values.
  if (!(seconds >= 0)) seconds = 0;
  char buf[64];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  } else {
    // Rounds once to whole seconds before splitting, so that no field can read 60: 3725.4 gives
    // 3725, shown as "1:02:05 (3725 s)".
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

std::string peak_memory_text(std::uint64_t bytes) {
  return bytes < 1048576 ? std::string(PEAK_UNDER_ONE_MIB) : format_mib(peak_in_whole_kib(bytes));
}

bool ProgramFiles::contains(std::string_view file) const {
  if (file.empty() || file == "UNKNOWN") return false;
  if (file.front() == '<') {
    // Only a pseudo-file named as such: "<string>" is a -c program's own
    // code, but also what libraries name the code they generate.
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const auto& root) { return root.second && root.first == file; });
  }
  // A relative path counts as the program's own without consulting the roots.
  if (file.front() != '/') return true;
  // The longest matching root decides, and between equal ones a program root wins. With "/app/" as
  // program and "/app/venv/" as not, "/app/main.py" is accepted and "/app/venv/x.py" is refused.
  // An absolute path under no root is refused.
  const std::pair<std::string, bool>* best = nullptr;
  for (const auto& root : roots_) {
    if (!file.starts_with(root.first)) continue;
    if (best == nullptr || root.first.size() > best->first.size() ||
        (root.first.size() == best->first.size() && root.second)) {
      best = &root;
    }
  }
  return best != nullptr && best->second;
}

std::vector<WeightedStack> weighted_stacks(std::string_view prof) {
  std::vector<WeightedStack> stacks;
  for (const ProfStack& s : read_prof_stacks(prof)) stacks.push_back({split_frames(s.stack), s.count});
  return stacks;
}

TopLines top_lines(const std::vector<WeightedStack>& stacks, std::uint64_t whole, const ProgramFiles& program,
                   const std::vector<std::string>& roots, std::size_t n, std::string (*amount_text)(std::uint64_t)) {
  std::vector<std::pair<std::string_view, std::uint64_t>> anywhere;
  std::vector<std::pair<std::string_view, std::uint64_t>> in_program;
  for (const WeightedStack& s : stacks) {
    if (s.frames.empty()) continue;
    // The stack's last frame takes the whole weight here, whatever file it belongs to.
    anywhere.emplace_back(s.frames.back(), s.weight);
    // Searches from the last frame backwards and stops at the first program frame, so a recursive
    // function is not counted twice for one stack. A stack with no program frame adds nothing to
    // this ranking, so its shares can sum to less than 100%.
    for (auto frame = s.frames.rbegin(); frame != s.frames.rend(); ++frame) {
      const auto at = parse_frame_location(*frame);
      if (at && at->function != NON_PYTHON_THREAD && program.contains(at->file)) {
        in_program.emplace_back(*frame, s.weight);
        break;
      }
    }
  }
  return TopLines{top_of(in_program, whole, roots, n, amount_text), top_of(anywhere, whole, roots, n, amount_text)};
}

TopLines top_memory_lines(std::string_view peak_memory_prof, std::uint64_t peak_bytes, const ProgramFiles& program,
                          const std::vector<std::string>& roots, std::size_t n) {
  TopLines lines = top_lines(weighted_stacks(peak_memory_prof), peak_bytes, program, roots, n, format_mib);
  // A row that reads "0.0 MiB" tells nothing.
  const auto nothing = [](const TopLine& line) { return line.amount < MIB_TENTH / 2; };
  // Filtering after the cut to `n` rows loses nothing, because the rows are sorted and the small
  // ones are at the end.
  std::erase_if(lines.program, nothing);
  std::erase_if(lines.anywhere, nothing);
  return lines;
}

TopLines top_time_lines(std::string_view cpu_time_prof, const ProgramFiles& program,
                        const std::vector<std::string>& roots, std::size_t n) {
  const std::vector<WeightedStack> stacks = weighted_stacks(cpu_time_prof);
  // The total covers all stacks, including those without a program frame, so both rankings show
  // shares of the same time.
  std::uint64_t total_us = 0;
  for (const WeightedStack& s : stacks) total_us += s.weight;
  return top_lines(stacks, total_us, program, roots, n, seconds_of_microseconds);
}

std::vector<std::string> summary_table_lines(const TopLines& memory, const TopLines& time) {
  std::vector<std::string> out;
  const auto table = [&](std::string_view view, const std::vector<TopLine>& rows, std::string_view subject,
                         std::string_view note) {
    if (rows.empty()) return;
    out.push_back(std::string(view) + " " + std::string(subject) + std::string(note) + ":");
    for (std::size_t i = 0; i < rows.size() && i < SUMMARY_TOP_LINES; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "  %10s %4s  ", rows[i].amount_text.c_str(), rows[i].share_text.c_str());
      // The location is appended outside the fixed buffer, so a long path is not cut short.
      out.push_back(buf + rows[i].full_where);
    }
  };
  table(PROGRAM_VIEW_HEADING, memory.program, MEMORY_TABLE_SUBJECT, "");
  table(ANYWHERE_VIEW_HEADING, memory.anywhere, MEMORY_TABLE_SUBJECT, "");
  table(PROGRAM_VIEW_HEADING, time.program, TIME_TABLE_SUBJECT, TIME_SUMMARY_NOTE);
  table(ANYWHERE_VIEW_HEADING, time.anywhere, TIME_TABLE_SUBJECT, TIME_SUMMARY_NOTE);
  return out;
}

std::string memory_chart_svg(const MemoryOverTime& memory) {
  // The 1180 units of a timeline's frames map to these 1000, which makes its margin of 10 units 10
  // * 1000 / 1180 = 8.475 here.
  constexpr double W = 1000;
  constexpr double H = 100;
  // The peak reaches 92% of the height, so its line never hides in the edge.
  constexpr double TOP = 0.92;
  // Takes the larger of the recorded peak and the spans, so that neither is drawn above the scale.
  std::uint64_t highest = memory.peak_bytes;
  for (const auto& span : memory.spans) highest = std::max(highest, span.bytes);
  // A limit far above the usage would flatten the curve, so it is drawn only within LIMIT_SCALE
  // times the highest value. This must be decided before the limit itself raises `highest`.
  const bool draw_limit =
      memory.limit_bytes && *memory.limit_bytes > 0 && highest > 0 && *memory.limit_bytes <= highest * LIMIT_SCALE;
  if (draw_limit) highest = std::max(highest, *memory.limit_bytes);
  // At least 1 ms, so that x_of never divides by zero.
  const double duration = static_cast<double>(std::max<std::uint64_t>(memory.duration_ms, 1));
  const auto x_of = [&](std::uint64_t ms) { return std::min(W, static_cast<double>(ms) / duration * W); };
  const auto y_of = [&](std::uint64_t bytes) {
    // SVG's y grows downwards. With a highest value of 200 MiB, 100 MiB lies at 100 - 0.5 * 92 =
    // 54 and 200 MiB at 8.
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
    // The outline starts on the baseline, and each span adds two points at the same height, giving
    // a flat step.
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
    // Drops straight down from the end of the last span, so that closing the path runs along the
    // baseline.
    d = append_fixed(d + " L", last_x, 1) + " 100 Z";
    svg += "<path class=\"memory\" d=\"" + d +
           "\" fill=\"#c8c8ff\" stroke=\"#4b4bc8\" stroke-width=\"1.5\" vector-effect=\"non-scaling-stroke\"/>\n";
  }
  // Written after the area, so the marker is painted on top of it.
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
  // For example, a limit of 512 MiB and a peak of 128 MiB give "512.0 MiB; the peak was 25% of
  // it".
  return format_mib(limit_bytes) + "; the peak was " + percent(peak_bytes, limit_bytes) + " of it";
}

}  // namespace vantelo::report
