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
#include <utility>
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
  // The profile's frame the row sums up, "file:line (function)" or another
  // entry, for readers that take it apart (summary.json).
  std::string frame;
  friend bool operator==(const TopLine&, const TopLine&) = default;
};

// Which files are the program's own code: those under its script's
// directory (or the package of its -m module, and the directory it was
// started from), but not the standard library's, site-packages' or
// dist-packages', nor the profiler's own. Each root is a directory ending
// with "/" and whether files under it are the program's; the longest root
// holding a file decides (site-packages inside a project's directory is not
// the program's; the program's own package inside site-packages is), and the
// program's root wins a tie. A file under no root is not the program's,
// except a relative name (Python 3.8 names a script as it was given). A
// pseudo-file ("<string>", "<frozen importlib._bootstrap>") is the
// program's only when a root of the program's names it exactly ("<string>"
// for a -c program): libraries name the code they generate "<string>" too.
class ProgramFiles {
 public:
  ProgramFiles() = default;
  explicit ProgramFiles(std::vector<std::pair<std::string, bool>> roots) : roots_(std::move(roots)) {}
  bool contains(std::string_view file) const;

 private:
  std::vector<std::pair<std::string, bool>> roots_;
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
  // Which files are the program's own code, for the tables' first view.
  ProgramFiles program_files;
  // Short notices shown above the summary, such as how the job ended.
  std::vector<std::string> notices;
};

inline constexpr std::size_t TOP_LINES = 10;
// Rows per table in the summary the launcher prints and "summary.txt".
inline constexpr std::size_t SUMMARY_TOP_LINES = 5;

// One stack of a profile and what it weighs (bytes, samples, microseconds):
// frames outermost first, each "file:line (function)" or another entry.
struct WeightedStack {
  std::vector<std::string_view> frames;
  std::uint64_t weight = 0;
};

// The stacks of a collapsed-stack profile with what each weighs: bytes for
// "peak-memory.prof", microseconds of CPU for "cpu-time.prof".
std::vector<WeightedStack> weighted_stacks(std::string_view prof);

// The two views of one table.
struct TopLines {
  // "Top lines in your program": each stack counted at its innermost frame
  // in the program's own code (see ProgramFiles), so work done inside
  // libraries, and inside imports, counts at the program's line that asked
  // for it (an import's memory counts at the `import` statement). Stacks
  // with no frame of the program's count in no row.
  std::vector<TopLine> program;
  // "Top lines anywhere": each stack counted at its innermost frame.
  std::vector<TopLine> anywhere;
  friend bool operator==(const TopLines&, const TopLines&) = default;
};

// The n heaviest lines of each view, heaviest first, with their share of
// whole and amount_text(weight) as their amount; lines weighing nothing are
// left out, ties keep the stacks' order.
TopLines top_lines(const std::vector<WeightedStack>& stacks, std::uint64_t whole, const ProgramFiles& program,
                   const std::vector<std::string>& roots, std::size_t n, std::string (*amount_text)(std::uint64_t));

// The lines that held the most memory at the peak, with their share of
// peak_bytes; rows that would read "0.0 MiB" are left out.
TopLines top_memory_lines(std::string_view peak_memory_prof, std::uint64_t peak_bytes, const ProgramFiles& program,
                          const std::vector<std::string>& roots, std::size_t n = TOP_LINES);

// The lines where the Python threads used the most CPU time ("cpu-time.prof":
// microseconds per stack), with their share of all the CPU time. Time spent
// waiting, for a lock or for a CPU, is not CPU time and is not in it.
TopLines top_time_lines(std::string_view cpu_time_prof, const ProgramFiles& program,
                        const std::vector<std::string>& roots, std::size_t n = TOP_LINES);

// Headings of the tables' views, as the page and the summary give them.
inline constexpr std::string_view PROGRAM_VIEW_HEADING = "Top lines in your program";
inline constexpr std::string_view ANYWHERE_VIEW_HEADING = "Top lines anywhere";
inline constexpr std::string_view MEMORY_TABLE_SUBJECT = "by memory at the peak";
inline constexpr std::string_view TIME_TABLE_SUBJECT = "by CPU time";
inline constexpr std::string_view TIME_SUMMARY_NOTE =
    " (CPU the Python threads used; waiting, also for a CPU, not counted)";

// The tables as the launcher prints them under the report's location, one
// line each (without its "=Vantelo= " prefix), and as "summary.txt" holds
// them: for each table with rows, "<view heading> <subject>:" and then up
// to SUMMARY_TOP_LINES rows "  <amount, right-aligned in 10>  <share in
// 4>  <file:line function>" with the file named in full.
std::vector<std::string> summary_table_lines(const TopLines& memory, const TopLines& time);
inline constexpr std::string_view SUMMARY_PATH = "summary.txt";

// "12.34 s" below a minute, else "1:02:03 (3723 s)".
std::string format_seconds(double seconds);
// "123.5 MiB": bytes in MiB with one decimal.
std::string format_mib(std::uint64_t bytes);
// The peak cut to whole KiB, which every place that shows it rounds from:
// the job API hands the launcher the peak in KiB, and the terminal's figure
// must read the same as the page's and the graph's (302.25 MiB less a few
// bytes would otherwise be 302.3 on the page and 302.2 in the terminal).
inline std::uint64_t peak_in_whole_kib(std::uint64_t bytes) { return bytes / 1024 * 1024; }
// The peak as the summary gives it: format_mib of peak_in_whole_kib, or below 1 MiB (where the
// sampling, about once per MiB allocated, knows little) PEAK_UNDER_ONE_MIB.
inline constexpr std::string_view PEAK_UNDER_ONE_MIB = "under 1 MiB (memory is sampled about once per MiB allocated)";
std::string peak_memory_text(std::uint64_t bytes);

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
