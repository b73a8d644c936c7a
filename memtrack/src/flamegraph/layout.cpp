#include "flamegraph/layout.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "vantelo/util/saturating.h"

namespace vantelo::memtrack::flamegraph {
namespace {

constexpr std::string_view ROOT_NAME = "all";

// "a;b;c 123" -> ("a;b;c", 123). The count follows the last space, so frame
// names may themselves contain spaces.
bool parse_line(std::string_view line, std::string_view& stack, std::uint64_t& count) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos || space == 0) return false;
  const std::string_view digits = line.substr(space + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  stack = line.substr(0, space);
  return true;
}

// One input stack: frames [first, first + depth) of the shared frame list,
// outermost (root side) first.
struct Stack {
  std::uint32_t first = 0;
  std::uint32_t depth = 0;
  std::uint64_t count = 0;
};

}  // namespace

// Stacks are put in drawing order and then walked once: a stack continues
// the frames it shares, from the root, with the stack before it and opens
// new frames for the rest. Sorting stacks frame by frame makes identical
// prefixes neighbours, so ordinary graphs merge them and list callees by
// name; without sorting only neighbouring stacks share frames, which is what
// keeps a flame chart's columns in time order.
util::Result<Layout> layout_frames(std::span<const std::string> lines, const Options& options) {
  std::vector<std::string_view> names;
  std::vector<Stack> stacks;
  stacks.reserve(lines.size());
  std::size_t separators = 0;
  for (const std::string& line : lines) separators += std::count(line.begin(), line.end(), ';');
  names.reserve(separators + lines.size());
  std::size_t valid = 0;
  Layout layout;
  for (const std::string& line : lines) {
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    std::string_view text;
    std::uint64_t count = 0;
    if (!parse_line(line, text, count)) {
      ++layout.skipped_lines;
      continue;
    }
    ++valid;
    if (count == 0) continue;  // draws nothing, and must not split a flame chart's frames
    Stack stack{static_cast<std::uint32_t>(names.size()), 0, count};
    for (std::size_t begin = 0;;) {
      const std::size_t semi = text.find(';', begin);
      names.push_back(text.substr(begin, semi == std::string_view::npos ? std::string_view::npos : semi - begin));
      if (semi == std::string_view::npos) break;
      begin = semi + 1;
    }
    stack.depth = static_cast<std::uint32_t>(names.size() - stack.first);
    if (options.reverse_stack_order) std::reverse(names.begin() + stack.first, names.end());
    stacks.push_back(stack);
  }
  if (valid == 0) return util::Error::of("No stack counts found");

  const auto frames_of = [&names](const Stack& s) {
    return std::span<const std::string_view>(names.data() + s.first, s.depth);
  };
  if (options.flame_chart) {
    // Input is newest first; reversed, time runs left to right.
    std::reverse(stacks.begin(), stacks.end());
  } else if (!options.no_sort) {
    std::stable_sort(stacks.begin(), stacks.end(), [&](const Stack& a, const Stack& b) {
      const auto fa = frames_of(a);
      const auto fb = frames_of(b);
      return std::lexicographical_compare(fa.begin(), fa.end(), fb.begin(), fb.end());
    });
  }

  layout.frames.reserve(names.size() + 1);  // at most one frame per name
  layout.frames.push_back(FrameBox{ROOT_NAME, 0, 0, 0});
  std::vector<std::size_t> open;  // open[d]: the frame at depth d + 1 of the previous stack
  std::span<const std::string_view> previous;
  std::uint64_t offset = 0;
  for (const Stack& stack : stacks) {
    const auto frames = frames_of(stack);
    std::size_t shared = 0;
    while (shared < frames.size() && shared < previous.size() && frames[shared] == previous[shared]) ++shared;
    open.resize(frames.size());
    for (std::size_t d = shared; d < frames.size(); ++d) {
      open[d] = layout.frames.size();
      layout.frames.push_back(FrameBox{frames[d], static_cast<std::uint32_t>(d + 1), offset, 0});
    }
    layout.frames[0].count = util::saturating_add<std::uint64_t>(layout.frames[0].count, stack.count);
    for (std::size_t d = 0; d < frames.size(); ++d) {
      layout.frames[open[d]].count = util::saturating_add<std::uint64_t>(layout.frames[open[d]].count, stack.count);
    }
    offset = util::saturating_add<std::uint64_t>(offset, stack.count);
    previous = frames;
  }
  layout.total = layout.frames[0].count;
  if (layout.total == 0) layout.frames.clear();
  return layout;
}

}  // namespace vantelo::memtrack::flamegraph
