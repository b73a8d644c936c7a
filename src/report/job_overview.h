#pragma once
// What the top of the report page tells at a glance: the job's figures (wall
// and CPU time, peak memory and when it happened), the lines that held the
// most memory at the peak and that took the most time, and the tracked
// memory over time drawn on the timelines' axis.
//
// The tables are read back from the collapsed-stack files the report has
// just written ("peak-memory.prof", "cpu-time.prof"), so the page, the
// files and the exports always tell the same story. Pure functions;
// thread-compatible.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo::report {

// One row of a summary table.
struct TopLine {
  // "file:line function", the file shortened (see shorten_location).
  std::string where;
  // The same with the file as the profile names it (the row's tooltip).
  std::string full_where;
  // Bytes (memory) or CPU microseconds (time).
  std::uint64_t amount = 0;
  std::string amount_text;  // "64.0 MiB", "3.20 s"
  std::string share_text;   // "44%"
  friend bool operator==(const TopLine&, const TopLine&) = default;
};

// The job's own figures for the summary at the top of the page; each is
// optional, and the page leaves out what it is not given.
struct JobFigures {
  std::optional<double> wall_seconds;
  std::optional<double> cpu_user_seconds;
  std::optional<double> cpu_system_seconds;
  std::uint64_t peak_bytes = 0;
  // When the peak was first reached, since the job's start.
  std::optional<double> peak_at_seconds;
  // The memory limit of the cgroup the job runs in, if it has one.
  std::optional<std::uint64_t> memory_limit_bytes;
  // Directories the tables show file names relative to (longest first, each
  // ending with "/").
  std::vector<std::string> path_roots;
  // Short notices shown above the summary, such as how the job ended.
  std::vector<std::string> notices;
};

inline constexpr std::size_t TOP_LINES = 10;
inline constexpr double SAMPLE_SECONDS = 0.047;

// The allocating lines (innermost frame of each stack) that held the most at
// the peak, largest first, with their share of peak_bytes; lines holding
// nothing are left out. Ties keep the text order.
std::vector<TopLine> top_memory_lines(std::string_view peak_memory_prof, std::uint64_t peak_bytes,
                                      const std::vector<std::string>& roots, std::size_t n = TOP_LINES);

// The lines where the Python threads used the most CPU time ("cpu-time.prof":
// microseconds per stack): each stack's innermost frame, most first, with
// the share of all the CPU time. Time spent waiting, for a lock or for a
// CPU, is not CPU time and is not in it.
std::vector<TopLine> top_time_lines(std::string_view cpu_time_prof, const std::vector<std::string>& roots,
                                    std::size_t n = TOP_LINES);

// "12.34 s" below a minute, else "1:02:03 (3723 s)".
std::string format_seconds(double seconds);
// "123.5 MiB": bytes in MiB with one decimal.
std::string format_mib(std::uint64_t bytes);

// The tracked memory over the span the thread timelines cover.
struct MemoryOverTime {
  // The timelines' span: what the time axis and the slider cover.
  std::uint64_t duration_ms = 0;
  struct Span {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    // The most memory tracked at a sampling tick in the span.
    std::uint64_t bytes = 0;
  };
  // In time order, within [0, duration_ms].
  std::vector<Span> spans;
  std::uint64_t peak_bytes = 0;
  // When the peak was first reached, on the same clock as the spans; absent
  // when the job tracked nothing.
  std::optional<std::uint64_t> peak_at_ms;
  // The cgroup's memory limit, drawn when the peak came near it.
  std::optional<std::uint64_t> limit_bytes;
};

inline constexpr std::string_view MEMORY_CHART_PATH = "performance/memory.svg";

// The chart as an SVG that stretches to any box (the page zooms it with the
// timelines): the memory as a filled step line, scaled so the peak touches
// the top, and a red vertical line (class "peak") at the peak's moment. A
// memory limit at most LIMIT_SCALE times the highest memory is drawn as a
// dashed line (class "limit") with the chart scaled to hold it; a higher one
// would flatten the memory to a sliver, so it is left to the summary.
inline constexpr std::uint64_t LIMIT_SCALE = 4;
std::string memory_chart_svg(const MemoryOverTime& memory);

// "Memory limit (cgroup)" figure: "512.0 MiB; the peak was 93% of it".
std::string memory_limit_text(std::uint64_t limit_bytes, std::uint64_t peak_bytes);

}  // namespace vantelo::report
