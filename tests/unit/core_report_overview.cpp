// The summary tables, the speedscope exports and the memory over time: what
// the top of the report page and its exports are made of.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "performance/timeline/memory_series.h"
#include "report/job_overview.h"
#include "report/speedscope.h"

namespace vantelo {
namespace {

using report::TopLine;

std::vector<std::string> wheres(const std::vector<TopLine>& lines) {
  std::vector<std::string> out;
  for (const TopLine& line : lines) out.push_back(line.where + " " + line.amount_text + " " + line.share_text);
  return out;
}

// Program files under /app (its vendored site-packages excluded), the
// standard library under /usr/lib/python3.11.
const report::ProgramFiles APP({{"/app/", true},
                                {"/app/.venv/lib/site-packages/", false},
                                {"/usr/lib/python3.11/", false},
                                {"/usr/lib/python3/dist-packages/", false}});

TEST(TopLines, MemorySumsTheAllocatingLineOfEveryStack) {
  const std::string prof =
      "/app/run.py:5 (<module>);/app/etl.py:20 (load) 2097152\n"
      "/app/run.py:6 (<module>);/app/etl.py:20 (load) 1048576\n"  // same line, another caller
      "/app/run.py:7 (<module>);/lib/site-packages/pd/io.py:88 (read) 1048576\n"
      "/app/run.py:8 (<module>) 0";
  const report::TopLines lines = report::top_memory_lines(prof, 10485760, APP, {"/app/", "/lib/site-packages/"});
  EXPECT_EQ(wheres(lines.anywhere),
            (std::vector<std::string>{"etl.py:20 load 3.0 MiB 30%", "pd/io.py:88 read 1.0 MiB 10%"}));
  // The library's allocation counts at the program's line that called it.
  EXPECT_EQ(wheres(lines.program),
            (std::vector<std::string>{"etl.py:20 load 3.0 MiB 30%", "run.py:7 <module> 1.0 MiB 10%"}));
  // At most n rows; the no-data line and garbage are no rows at all.
  EXPECT_EQ(report::top_memory_lines(prof, 8388608, APP, {}, 1).anywhere.size(), 1u);
  EXPECT_EQ(report::top_memory_lines("No data available, perhaps the job used too little memory 1", 0, APP, {}),
            report::TopLines{});
  EXPECT_EQ(report::top_memory_lines("not a stack\n\n;; x", 10, APP, {}), report::TopLines{});
}

TEST(TopLines, TheProgramViewCountsImportsAtTheImportLine) {
  // A library's import compiling bytecode, and a helper module of the
  // program's own running its module code while being imported.
  const std::string importlib =
      "<frozen importlib._bootstrap>:1007 (_find_and_load);"
      "<frozen importlib._bootstrap_external>:729 (_compile_bytecode)";
  const std::string prof = "/app/job.py:1 (<module>);" + importlib + " 4194304\n" + "/app/job.py:1 (<module>);" +
                           importlib + ";/usr/lib/python3/dist-packages/pandas/__init__.py:3 (<module>);" + importlib +
                           " 2097152\n" +
                           "/app/job.py:2 (<module>);<frozen importlib._bootstrap>:1007 (_find_and_load);"
                           "/app/helpers.py:4 (<module>) 1048576\n"
                           "/app/job.py:8 (<module>);/usr/lib/python3/dist-packages/pandas/merge.py:90 (merge) "
                           "3145728\n"
                           "/usr/lib/python3/dist-packages/x.so:0 (non-python-thread) 1048576";
  const report::TopLines lines = report::top_memory_lines(prof, 12582912, APP, {"/app/"});
  EXPECT_EQ(wheres(lines.program),
            (std::vector<std::string>{"job.py:1 <module> 6.0 MiB 50%", "job.py:8 <module> 3.0 MiB 25%",
                                      "helpers.py:4 <module> 1.0 MiB 8%"}));
  EXPECT_EQ(lines.anywhere.front().where, "<frozen importlib._bootstrap_external>:729 _compile_bytecode");
  // A thread that ran no Python code says so, not "x.so:0 non-python-thread".
  EXPECT_EQ(lines.anywhere.back().where, "(threads of x.so with no Python code running)");
}

TEST(TopLines, CpuTimeSumsTheMicrosecondsOfTheLineThatRan) {
  const std::string prof =
      "/a.py:1 (main);/a.py:9 (work) 300000\n"
      "/a.py:2 (main);/a.py:9 (work) 80000\n"  // same line, another caller
      "/a.py:1 (main) 90000\n"
      "/a.py:1 (main);/usr/lib/python3.11/json/decoder.py:353 (raw_decode) 30000\n"
      "No runtime data available, perhaps the job was too short-lived 1";
  const report::ProgramFiles program({{"/", true}, {"/usr/lib/python3.11/", false}});
  const report::TopLines lines = report::top_time_lines(prof, program, {"/", "/usr/lib/python3.11/"});
  EXPECT_EQ(wheres(lines.anywhere), (std::vector<std::string>{"a.py:9 work 0.38 s 76%", "a.py:1 main 0.09 s 18%",
                                                              "json/decoder.py:353 raw_decode 0.03 s 6%"}));
  // The library's CPU counts at the program's line that called it.
  EXPECT_EQ(wheres(lines.program), (std::vector<std::string>{"a.py:9 work 0.38 s 76%", "a.py:1 main 0.12 s 24%"}));
  EXPECT_EQ(lines.anywhere[0].full_where, "/a.py:9 work");
  EXPECT_EQ(lines.anywhere[0].amount, 380000u);
  EXPECT_EQ(report::top_time_lines("No runtime data available, perhaps the job was too short-lived 1", program, {}),
            report::TopLines{});
}

TEST(ProgramFiles, TheLongestRootDecides) {
  struct Case {
    const char* file;
    bool program;
  };
  for (const Case& c : std::vector<Case>{
           {"/app/run.py", true},
           {"/app/pkg/mod.py", true},
           {"/app/.venv/lib/site-packages/pd/io.py", false},
           {"/usr/lib/python3.11/json/decoder.py", false},
           {"/opt/other/x.py", false},  // under no root
           {"run.py", true},            // a script named relatively (3.8)
           {"<string>", false},         // code a library generated
           {"<frozen importlib._bootstrap>", false},
           {"UNKNOWN", false},
       }) {
    EXPECT_EQ(APP.contains(c.file), c.program) << c.file;
  }
  // The program's own package inside site-packages (a -m module) wins over
  // site-packages, and a tie goes to the program.
  const report::ProgramFiles installed({{"/sp/", false}, {"/sp/tool/", true}, {"/same/", false}, {"/same/", true}});
  EXPECT_TRUE(installed.contains("/sp/tool/__main__.py"));
  EXPECT_FALSE(installed.contains("/sp/other/x.py"));
  EXPECT_TRUE(installed.contains("/same/x.py"));
  // A -c program's code.
  EXPECT_TRUE(report::ProgramFiles({{"<string>", true}}).contains("<string>"));
}

TEST(TopLines, SummaryLinesAreThePrintedTablesWithFullFileNames) {
  const std::string prof =
      "/app/run.py:5 (<module>);/usr/lib/python3.11/json/decoder.py:353 (raw_decode) 2097152\n"
      "/app/run.py:6 (<module>) 1048576";
  const report::TopLines memory = report::top_memory_lines(prof, 4194304, APP, {"/app/"});
  EXPECT_EQ(report::summary_table_lines(memory, report::TopLines{}),
            (std::vector<std::string>{
                "Top lines in your program by memory at the peak:",
                "     2.0 MiB  50%  /app/run.py:5 <module>",
                "     1.0 MiB  25%  /app/run.py:6 <module>",
                "Top lines anywhere by memory at the peak:",
                "     2.0 MiB  50%  /usr/lib/python3.11/json/decoder.py:353 raw_decode",
                "     1.0 MiB  25%  /app/run.py:6 <module>",
            }));
}

TEST(FormatSeconds, ShortAndLong) {
  EXPECT_EQ(report::format_seconds(0.047), "0.05 s");
  EXPECT_EQ(report::format_seconds(59.994), "59.99 s");
  EXPECT_EQ(report::format_seconds(3723.2), "1:02:03 (3723 s)");
  EXPECT_EQ(report::format_seconds(-1), "0.00 s");
}

// The format's own rules for a file of sampled profiles: every sample names
// frames of the shared table, samples and weights pair up, and the profile's
// span is its total weight. Returns the total weight of the first profile.
std::uint64_t check_speedscope(const nlohmann::json& doc) {
  EXPECT_EQ(doc.at("$schema"), "https://www.speedscope.app/file-format-schema.json");
  const auto& frames = doc.at("shared").at("frames");
  EXPECT_TRUE(frames.is_array());
  for (const auto& frame : frames) {
    EXPECT_TRUE(frame.at("name").is_string());
    EXPECT_TRUE(!frame.contains("line") || frame.at("line").is_number_unsigned());
    EXPECT_TRUE(!frame.contains("file") || frame.at("file").is_string());
  }
  const auto& profile = doc.at("profiles").at(0);
  EXPECT_EQ(profile.at("type"), "sampled");
  const auto& samples = profile.at("samples");
  const auto& weights = profile.at("weights");
  EXPECT_EQ(samples.size(), weights.size());
  std::uint64_t total = 0;
  for (const auto& sample : samples) {
    for (const auto& index : sample) EXPECT_LT(index.get<std::size_t>(), frames.size());
  }
  for (const auto& weight : weights) total += weight.get<std::uint64_t>();
  EXPECT_EQ(profile.at("startValue"), 0);
  EXPECT_EQ(profile.at("endValue").get<std::uint64_t>(), total);
  return total;
}

TEST(Speedscope, SharedFramesAndWeightsMatchTheCollapsedStacks) {
  const std::string prof =
      "/app/run.py:5 (<module>);/app/etl.py:20 (load);➤ CPU ➤ 3\n"
      "/app/run.py:5 (<module>);/app/etl.py:21 (load);⧗ Waiting ⧗ 2\n"
      "[No Python stack];➤ CPU ➤ 4";
  const auto doc = nlohmann::json::parse(
      report::speedscope_json(prof, report::SpeedscopeProfile{"Runtime samples", "milliseconds", 47}, "test"));
  EXPECT_EQ(check_speedscope(doc), 47u * (3 + 2 + 4));
  const auto& frames = doc["shared"]["frames"];
  // One entry per distinct frame text, in first-seen order.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0], (nlohmann::json{{"name", "<module>"}, {"file", "/app/run.py"}, {"line", 5}}));
  EXPECT_EQ(frames[2], (nlohmann::json{{"name", "➤ CPU ➤"}}));
  EXPECT_EQ(frames[5], (nlohmann::json{{"name", "[No Python stack]"}}));
  EXPECT_EQ(doc["profiles"][0]["samples"][1], (nlohmann::json{0, 3, 4}));
  EXPECT_EQ(doc["profiles"][0]["unit"], "milliseconds");
}

TEST(Speedscope, NoDataGivesAnEmptyProfile) {
  const auto doc = nlohmann::json::parse(report::speedscope_json(
      "No data available, perhaps the job used too little memory 1", {"Memory at the peak", "bytes", 1}, "test"));
  EXPECT_EQ(check_speedscope(doc), 0u);
  EXPECT_TRUE(doc["profiles"][0]["samples"].empty());
  EXPECT_TRUE(doc["shared"]["frames"].empty());
}

// Per thread, in time order: a thread that starts later starts its profile
// later, one that ends early ends it early, and a slice it missed in between
// keeps its place as an empty sample. Each profile's span is its own.
TEST(Speedscope, OneProfilePerThreadInTimeOrder) {
  using report::SpeedscopeThread;
  const std::vector<SpeedscopeThread> threads = {
      {"Process 7 / Thread 7 (MainThread)",
       {"/app/run.py:5 (<module>);➤ CPU ➤", "/app/run.py:6 (<module>);⧗ Waiting ⧗", std::nullopt, std::nullopt}},
      {"Process 7 / Thread 9",
       {std::nullopt, "/app/w.py:1 (spin);➤ CPU ➤", std::nullopt, "/app/w.py:1 (spin);⧗ Waiting for a CPU ⧗"}},
      {"Process 8 / Thread 8", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  const auto doc = nlohmann::json::parse(report::speedscope_threads_json(threads, 94, "Runtime samples", "test"));
  const auto& frames = doc.at("shared").at("frames");
  auto text_of = [&](const nlohmann::json& sample) {
    std::string text;
    for (const auto& i : sample) text += frames.at(i.get<std::size_t>()).at("name").get<std::string>() + ";";
    return text;
  };
  const auto& profiles = doc.at("profiles");
  ASSERT_EQ(profiles.size(), 2u);  // the thread never sampled has none
  struct Expected {
    std::string name;
    std::uint64_t start, end;
    std::vector<std::string> samples;
  };
  const Expected expected[] = {
      {"Process 7 / Thread 7 (MainThread)", 0, 188, {"<module>;➤ CPU ➤;", "<module>;⧗ Waiting ⧗;"}},
      {"Process 7 / Thread 9", 94, 376, {"spin;➤ CPU ➤;", "", "spin;⧗ Waiting for a CPU ⧗;"}},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& profile = profiles[i];
    EXPECT_EQ(profile.at("type"), "sampled");
    EXPECT_EQ(profile.at("unit"), "milliseconds");
    EXPECT_EQ(profile.at("name"), expected[i].name);
    EXPECT_EQ(profile.at("startValue"), expected[i].start);
    EXPECT_EQ(profile.at("endValue"), expected[i].end);
    std::vector<std::string> samples;
    std::uint64_t total = 0;
    for (const auto& sample : profile.at("samples")) samples.push_back(text_of(sample));
    for (const auto& weight : profile.at("weights")) total += weight.get<std::uint64_t>();
    EXPECT_EQ(samples, expected[i].samples);
    EXPECT_EQ(total, expected[i].end - expected[i].start);
  }
  EXPECT_EQ(frames[0], (nlohmann::json{{"name", "<module>"}, {"file", "/app/run.py"}, {"line", 5}}));

  // Nothing sampled: one empty profile, still a valid file.
  const auto empty = nlohmann::json::parse(report::speedscope_threads_json({}, 47, "Runtime samples", "test"));
  EXPECT_EQ(check_speedscope(empty), 0u);
  EXPECT_EQ(empty.at("profiles").size(), 1u);
}

TEST(MemorySeries, MergingKeepsTheLargestValueOfEachSpan) {
  performance::MemorySeries series(4);
  for (std::uint64_t bytes : {5, 1, 9, 2}) series.add(bytes);
  // Full: pairs merged, each value now stands for two ticks.
  using Span = performance::MemorySeries::Span;
  EXPECT_EQ(series.spans(100), (std::vector<Span>{{0, 2, 5}, {2, 2, 9}}));
  series.add(3);  // an unfinished span
  EXPECT_EQ(series.spans(100), (std::vector<Span>{{0, 2, 5}, {2, 2, 9}, {4, 1, 3}}));
  series.add(7);
  series.add(1);
  series.add(1);
  EXPECT_EQ(series.spans(100), (std::vector<Span>{{0, 4, 9}, {4, 4, 7}}));
  // Cut to what the timelines cover.
  EXPECT_EQ(series.spans(6), (std::vector<Span>{{0, 4, 9}, {4, 2, 7}}));
  EXPECT_EQ(series.ticks(), 8u);
}

TEST(MemorySeries, TicksAfterTheCutCountInTheLastSpanDrawn) {
  // The timelines end before the last ticks; a peak there must still be
  // drawn, at the chart's end.
  performance::MemorySeries series(8);
  for (std::uint64_t bytes : {1, 2, 3, 8, 4}) series.add(bytes);
  using Span = performance::MemorySeries::Span;
  EXPECT_EQ(series.spans(2), (std::vector<Span>{{0, 1, 1}, {1, 1, 8}}));
  EXPECT_EQ(series.spans(5), (std::vector<Span>{{0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 1, 8}, {4, 1, 4}}));
  EXPECT_TRUE(series.spans(0).empty());
}

TEST(MemoryChart, StepsScaledToThePeakAndThePeakMarked) {
  report::MemoryOverTime memory;
  memory.duration_ms = 200;
  memory.spans = {{0, 100, 50}, {100, 200, 100}};
  memory.peak_bytes = 100;
  memory.peak_at_ms = 150;
  const std::string svg = report::memory_chart_svg(memory);
  EXPECT_NE(svg.find("d=\"M0 100 L0.0 54.0 L500.0 54.0 L500.0 8.0 L1000.0 8.0 L1000.0 100 Z\""), std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<line class=\"peak\" x1=\"750.0\""), std::string::npos);
  EXPECT_NE(svg.find("preserveAspectRatio=\"none\""), std::string::npos);

  EXPECT_EQ(svg.find("class=\"limit\""), std::string::npos);

  // A limit near the peak is drawn, and the chart makes room for it; one far
  // above it is left to the summary.
  memory.limit_bytes = 200;
  const std::string near = report::memory_chart_svg(memory);
  EXPECT_NE(near.find("L1000.0 54.0 L1000.0 100 Z\""), std::string::npos) << near;
  EXPECT_NE(near.find("<line class=\"limit\" x1=\"0\" x2=\"1000\" y1=\"8.0\" y2=\"8.0\""), std::string::npos) << near;
  EXPECT_NE(near.find("<title>Memory limit (cgroup): 0.0 MiB</title>"), std::string::npos);
  memory.limit_bytes = 100 * report::LIMIT_SCALE + 1;
  EXPECT_EQ(report::memory_chart_svg(memory), svg);
  EXPECT_EQ(report::memory_limit_text(512 << 20, 256 << 20), "512.0 MiB; the peak was 50% of it");

  // Nothing tracked, nothing sampled: an empty chart, no peak line.
  const std::string empty = report::memory_chart_svg(report::MemoryOverTime{});
  EXPECT_EQ(empty.find("class=\"memory\""), std::string::npos);
  EXPECT_EQ(empty.find("class=\"peak\""), std::string::npos);
}

}  // namespace
}  // namespace vantelo
