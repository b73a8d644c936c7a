#pragma once
// Reading back the collapsed-stack (".prof") files the report writes: one
// stack a line, frames outermost first joined by ";", then one space and a
// count. The summary tables and the exports read the same files the same
// way. Pure functions; the results are views into the text they were given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo::report {

// The lines joined with "\n", no final line break: the text of a .prof file.
// Sized exactly before it is filled, since with thousands of stacks the text
// is MiBs and growing it by doubling would hold up to twice that.
std::string join_lines(const std::vector<std::string>& lines);

struct ProfStack {
  std::string_view stack;  // "a;b;c"
  std::uint64_t count = 0;
};

// The well-formed lines of a .prof text, in order. A line without a count
// after its last space is skipped, and so is the single line a profile holds
// when it has no data.
std::vector<ProfStack> read_prof_stacks(std::string_view prof);

// The frames of a stack, outermost first.
std::vector<std::string_view> split_frames(std::string_view stack);

// A frame "file:line (function)" taken apart; the line is all digits.
struct FrameLocation {
  std::string_view file;
  std::string_view line;
  std::string_view function;
};
// nullopt for any other frame (a thread's state, a native library's name).
std::optional<FrameLocation> parse_frame_location(std::string_view frame);

}  // namespace vantelo::report
