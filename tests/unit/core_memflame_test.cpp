// Peak-memory flamegraphs drawn from the state thread's TrackerState.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "memtrack/src/linecache/line_cacher.h"
#include "report/memory_flamegraph.h"
#include "tests/unit/flamegraph_test_util.h"
#include "tracker_state_test_util.h"

namespace vantelo::state_thread {
namespace {

using memtrack::ProcessUid;
using testing::register_entry_point_functions;
using testing::stack;

constexpr uint64_t MiB = 1 << 20;
const ProcessUid PID{1};

// The three peak-memory files write_peak_memory_files writes, as texts.
struct PeakMemoryOutputs {
  std::string svg;           // "peak-memory.svg"
  std::string reversed_svg;  // "peak-memory-reversed.svg"
  std::string prof;          // "peak-memory.prof"
};

util::Result<PeakMemoryOutputs> peak_memory_outputs(TrackerState& state) {
  PeakMemoryOutputs out;
  const auto written = write_peak_memory_files(state, [&out](std::string_view path, std::string_view bytes) {
    if (path == "peak-memory.svg") {
      out.svg.assign(bytes);
    } else if (path == "peak-memory-reversed.svg") {
      out.reversed_svg.assign(bytes);
    } else if (path == "peak-memory.prof") {
      out.prof.assign(bytes);
    } else {
      return util::Status(util::Error::of("unexpected peak-memory file: " + std::string(path)));
    }
    return util::ok_status();
  });
  if (!written) return written.error();
  return out;
}

// Registers stack under a fingerprint made from n and allocates size at
// address n.
void allocate(TrackerState& s, uint64_t n, const Callstack& c, uint64_t size) {
  s.run(RegisterCallstackCommand{{n, n}, c});
  s.run(AddAllocationCommand{PID, {n, n}, n, size});
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> fake_source(std::string_view filename) {
  std::vector<std::string> lines;
  for (int line = 1; line <= 100; ++line)
    lines.push_back(std::string(filename) + " line " + std::to_string(line) + "\n");
  return lines;
}

struct SourceFetcher {
  SourceFetcher() { memtrack::set_source_file_fetcher(fake_source); }
  ~SourceFetcher() { memtrack::set_source_file_fetcher(nullptr); }
};

TEST(MemoryFlamegraph, LinesCutAtTheEntryPointWithLinesFromTables) {
  SourceFetcher fetcher;
  TrackerState s;
  register_entry_point_functions(s);
  allocate(s, 1, stack({{1, 4}, {2, 0}, {3, 2}}), 100);
  allocate(s, 2, stack({{2, 0}, {3, 0}, {4, 6}}), 50);  // 4: never registered

  // The entry point goes with everything outside it.
  const MemoryFlamegraphCallstacks graph = peak_flamegraph_callstacks(s);
  EXPECT_EQ(sorted(graph.to_lines(false)), (std::vector<std::string>{
                                               "user.py:10 (f);UNKNOWN:0 (UNKNOWN) 50",
                                               "user.py:11 (f) 100",
                                           }));
  // Line 0 has no source; user.py's lines are asked for by their file name.
  EXPECT_EQ(sorted(graph.to_lines(true)),
            (std::vector<std::string>{
                "f (user.py:10)\u2063user.py:10;\u2800user.py\u12E4line\u12E410\u2063user.py:10;"
                "UNKNOWN (UNKNOWN:0)\u2063UNKNOWN:0;\u2800\u2063UNKNOWN:0 50",
                "f (user.py:11)\u2063user.py:11;\u2800user.py\u12E4line\u12E411\u2063user.py:11 100",
            }));
}

// The profiler's files are those of the entry point's directory, whenever
// they were registered; a stack that runs any of them outside the entry
// point is the profiler's work and is not drawn, nor is the entry point's
// own. The program's exit handler (no entry point) stays.
TEST(MemoryFlamegraph, TheProfilersOwnWorkIsLeftOut) {
  TrackerState s;
  s.run(RegisterFunctionCommand{FunctionId(1), "/pkg/vantelo/_cli.py", "main", {}});  // before the entry point
  s.run(
      RegisterFunctionCommand{FunctionId(2), "/pkg/vantelo/_bootstrap.py", std::string(ENTRYPOINT_FUNCTION_NAME), {}});
  s.run(RegisterFunctionCommand{FunctionId(3), "/app/prog.py", "<module>", {}});
  s.run(RegisterFunctionCommand{FunctionId(4), "/pkg/vantelo/api.py", "_finish_job", {}});
  s.run(RegisterFunctionCommand{FunctionId(5), "/app/prog.py", "at_exit", {}});
  s.run(RegisterFunctionCommand{FunctionId(6), "/usr/lib/python3.11/json/encoder.py", "encode", {}});
  allocate(s, 1, stack({{1, 0}, {2, 0}, {3, 0}}), 100);           // the program
  allocate(s, 2, stack({{5, 0}}), 40);                            // its exit handler
  allocate(s, 3, stack({{4, 0}, {6, 0}}), 1000);                  // the job's end
  allocate(s, 4, stack({{1, 0}}), 1000);                          // the launcher
  allocate(s, 5, stack({{1, 0}, {2, 0}}), 1000);                  // the entry point itself
  allocate(s, 6, stack({{1, 0}, {2, 0}, {3, 0}, {4, 0}}), 1000);  // the program calling the profiler
  EXPECT_EQ(sorted(peak_flamegraph_callstacks(s).to_lines(false)),
            (std::vector<std::string>{"/app/prog.py:0 (<module>) 100", "/app/prog.py:0 (at_exit) 40"}));
}

// A notebook kernel runs under the launcher's entry point, and the magic
// hands each profiled cell to the program through an entry point of its own:
// the cut is at the innermost, so the cell's stacks start at the cell, and
// the magic's own work around it is left out.
TEST(MemoryFlamegraph, ACellRunByTheMagicStartsAtTheCell) {
  TrackerState s;
  const std::string entry(ENTRYPOINT_FUNCTION_NAME);
  s.run(RegisterFunctionCommand{FunctionId(1), "/pkg/vantelo/_cli.py", "main", {}});
  s.run(RegisterFunctionCommand{FunctionId(2), "/pkg/vantelo/_bootstrap.py", entry, {}});
  s.run(RegisterFunctionCommand{FunctionId(3), "/usr/lib/python3/dist-packages/ipykernel/kernelapp.py", "start", {}});
  s.run(RegisterFunctionCommand{FunctionId(4), "/pkg/vantelo/_notebook.py", "vantelo", {}});
  s.run(RegisterFunctionCommand{FunctionId(5), "/pkg/vantelo/_notebook.py", entry, {}});
  s.run(RegisterFunctionCommand{FunctionId(6), "/tmp/ipykernel_7/1234.py", "<module>", {}});
  s.run(RegisterFunctionCommand{FunctionId(7), "/tmp/ipykernel_7/5678.py", "load", {}});
  allocate(s, 1, stack({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}), 100);  // the cell
  allocate(s, 2, stack({{1, 0}, {2, 0}, {3, 0}, {4, 0}}), 1000);                         // the magic
  allocate(s, 3, stack({{1, 0}, {2, 0}, {3, 0}}), 40);                                   // the kernel
  EXPECT_EQ(sorted(peak_flamegraph_callstacks(s).to_lines(false)),
            (std::vector<std::string>{
                "/tmp/ipykernel_7/1234.py:0 (<module>);/tmp/ipykernel_7/5678.py:0 (load) 100",
                "/usr/lib/python3/dist-packages/ipykernel/kernelapp.py:0 (start) 40",
            }));
}

TEST(MemoryFlamegraph, PeakOutputsDrawTheStacksLiveAtThePeak) {
  TrackerState s;
  s.run(RegisterFunctionCommand{FunctionId(1), "a.py", "a", {}});
  s.run(RegisterFunctionCommand{FunctionId(2), "b.py", "b", {}});
  s.run(RegisterFunctionCommand{FunctionId(3), "c.py", "c", {}});
  allocate(s, 1, stack({{1, 0}}), 300 * MiB);
  allocate(s, 2, stack({{2, 0}}), 200 * MiB);
  s.run(RemoveAllocationCommand{PID, 1});  // the peak (500 MiB) is recorded here
  allocate(s, 3, stack({{3, 0}}), 100 * MiB);

  auto out = peak_memory_outputs(s);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(sorted([&] {
              std::vector<std::string> lines;
              std::istringstream in(out->prof);
              for (std::string l; std::getline(in, l);) lines.push_back(l);
              return lines;
            }()),
            (std::vector<std::string>{"a.py:0 (a) 314572800", "b.py:0 (b) 209715200"}));

  for (const std::string* svg : {&out->svg, &out->reversed_svg}) {
    const bool reversed = svg == &out->reversed_svg;
    SCOPED_TRACE(reversed ? "reversed" : "normal");
    EXPECT_NE(svg->find(reversed ? ">Peak tracked memory usage (500.0 MiB), Reversed<"
                                 : ">Peak tracked memory usage (500.0 MiB)<"),
              std::string::npos);
    EXPECT_NE(svg->find(std::string(PEAK_MEMORY_SUBTITLE)), std::string::npos);
    // Each location frame is followed by its source line, empty here.
    std::map<std::string, std::uint64_t> drawn;
    for (const auto& f : vantelo::testing::read_frames(*svg)) {
      if (!f.name.empty()) drawn[f.name] = f.count;
    }
    EXPECT_EQ(drawn, (std::map<std::string, std::uint64_t>{
                         {"all", 500 * MiB}, {"a (a.py:0)", 300 * MiB}, {"b (b.py:0)", 200 * MiB}}));
    EXPECT_EQ(vantelo::testing::frames_attribute(*svg, "data-bytes"), "1") << "tooltips show MiB";
    EXPECT_EQ(svg->find("c (c.py"), std::string::npos);
  }
}

TEST(MemoryFlamegraph, NoMemoryStillGivesAllThreeFiles) {
  TrackerState s;
  auto out = peak_memory_outputs(s);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->prof, report::NO_MEMORY_DATA_LINE);
  EXPECT_NE(out->svg.find(">Peak tracked memory usage (0.0 MiB)<"), std::string::npos);
  EXPECT_NE(out->reversed_svg.find(", Reversed<"), std::string::npos);
}

}  // namespace
}  // namespace vantelo::state_thread
