#pragma once
// The report's profiles as speedscope files, so the data opens in the
// viewers people already use: one "sampled" profile per file, frames shared
// through the file's frame table, one sample per collapsed stack (outermost
// frame first) weighted by its count.
//
// Made from the collapsed-stack texts the report writes ("peak-memory.prof",
// "performance.prof"), so the exports and the files always agree. Pure.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantelo::report {

inline constexpr std::string_view PEAK_MEMORY_SPEEDSCOPE_PATH = "peak-memory.speedscope.json";
inline constexpr std::string_view PERFORMANCE_SPEEDSCOPE_PATH = "performance.speedscope.json";

struct SpeedscopeProfile {
  std::string name;
  // "bytes" or "milliseconds" (the format's unit names).
  std::string unit;
  // Each stack's weight is its count times this (47 turns samples into ms).
  std::uint64_t weight_per_count = 1;
};

// The file's JSON text. A frame "file:line (function)" becomes
// {"name": function, "file": file, "line": line}; any other frame (a thread
// state, "[No Python stack]") keeps its text as its name. The line a profile
// holds when it has no data gives a profile without samples.
std::string speedscope_json(std::string_view prof, const SpeedscopeProfile& profile, std::string_view exporter);

}  // namespace vantelo::report
