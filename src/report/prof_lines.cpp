/*
 * Reads and writes profile text in which each line is a stack, a space and a count. Parsing goes
 * in stages: text to stacks, a stack to its frames at the semicolons, and a frame to its location
 * and function. The parsed pieces are views into the caller's text, which must outlive them.
 */
#include "report/prof_lines.h"

#include <algorithm>
#include <charconv>

#include "report/report_writer.h"
#include "report/runtime_output.h"

namespace vantelo::report {
namespace {

// The stack of a placeholder line: the line without its count.
constexpr std::string_view stack_of(std::string_view line) { return line.substr(0, line.rfind(' ')); }

// Kept without counts because read_prof_stacks compares them after it has split the count off.
constexpr std::string_view NO_DATA_STACKS[] = {stack_of(NO_MEMORY_DATA_LINE),
                                               stack_of(performance::NO_RUNTIME_DATA_LINE)};

}  // namespace

std::string join_lines(const std::vector<std::string>& lines) {
  // The newlines between lines number one fewer than the lines; the empty case is apart because
  // the unsigned subtraction would wrap.
  std::size_t size = lines.empty() ? 0 : lines.size() - 1;
  for (const std::string& line : lines) size += line.size();
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

std::vector<ProfStack> read_prof_stacks(std::string_view prof) {
  std::vector<ProfStack> stacks;
  while (!prof.empty()) {
    const std::size_t eol = prof.find('\n');
    const std::string_view line = prof.substr(0, eol);
    prof.remove_prefix(eol == std::string_view::npos ? prof.size() : eol + 1);
    // Splits at the last space, since frames such as "a.py:12 (main)" contain spaces themselves.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) continue;
    ProfStack s{line.substr(0, space), 0};
    const std::string_view digits = line.substr(space + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.count);
    // The count must be the whole remainder: "12x", an empty count or one too large for the field
    // drops the line.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (std::find(std::begin(NO_DATA_STACKS), std::end(NO_DATA_STACKS), s.stack) != std::end(NO_DATA_STACKS)) {
      continue;
    }
    stacks.push_back(s);
  }
  return stacks;
}

// Empty pieces are kept: "a;;b" gives three frames and an empty stack gives one empty frame.
std::vector<std::string_view> split_frames(std::string_view stack) {
  std::vector<std::string_view> frames;
  for (std::size_t begin = 0;;) {
    const std::size_t semi = stack.find(';', begin);
    frames.push_back(stack.substr(begin, semi == std::string_view::npos ? std::string_view::npos : semi - begin));
    if (semi == std::string_view::npos) break;
    begin = semi + 1;
  }
  return frames;
}

std::optional<FrameLocation> parse_frame_location(std::string_view frame) {
  if (!frame.ends_with(')')) return std::nullopt;
  const std::size_t open = frame.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view location = frame.substr(0, open);
  // The last colon is taken, so a path may contain others. "a/b.py:12 (main)" gives "a/b.py", "12"
  // and "main"; a missing or non-numeric line number gives nullopt.
  const std::size_t colon = location.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == location.size() ||
      location.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return FrameLocation{location.substr(0, colon), location.substr(colon + 1),
                       frame.substr(open + 2, frame.size() - open - 3)};
}

}  // namespace vantelo::report
