#pragma once
// The report's profiles as speedscope files, so the data opens in the
// viewers people already use; frames are shared through the file's frame
// table, stacks go outermost frame first.
//
// The memory export is one "sampled" profile made from "peak-memory.prof",
// one sample per collapsed stack weighted by its count, so the export and
// the file always agree. The runtime export has one profile per Python
// thread, made from the thread timelines: its samples are in time order, so
// speedscope's time-order view shows what the thread did when, and each
// profile spans that thread's sampled time only (not the sum over threads).
// Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One thread's timeline for the runtime export.
struct SpeedscopeThread {
  // "Process 1234 / Thread 1240 (MainThread)".
  std::string name;
  // One entry per kept timeline value, oldest first: the sampled stack as
  // collapsed-stack text (outermost frame first, the thread's state last),
  // or absent where the thread was not sampled (not started yet, or ended).
  std::vector<std::optional<std::string>> values;
};

// The runtime export: every thread's i-th value stands for the span
// [i * value_ms, (i + 1) * value_ms) since sampling started, in
// milliseconds. A thread's profile runs from the start of its first sampled
// value to the end of its last (startValue and endValue); each sampled value
// is one sample of weight value_ms, and an unsampled value in between is an
// empty sample of the same weight, so that time keeps its place. Threads
// without a sampled value have no profile; with no profile at all, the file
// holds one empty profile named after `name`.
std::string speedscope_threads_json(const std::vector<SpeedscopeThread>& threads, std::uint64_t value_ms,
                                    std::string_view name, std::string_view exporter);

}  // namespace vantelo::report
