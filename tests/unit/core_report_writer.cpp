// The report's file order and names, the memory files, and that the page is
// written last and only after everything else succeeded.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "report/job_overview.h"
#include "report/prof_lines.h"
#include "report/report_writer.h"

namespace vantelo::report {
namespace {

// Records every added file; can be told to fail on one path.
struct FakeArchive {
  std::vector<std::string> order;
  std::map<std::string, std::string> files;
  std::string fail_on;

  // The returned function keeps a pointer to this archive, so the archive must outlive it. Path
  // and bytes are copied, because the views may not stay valid after the call.
  AddFile add_file() {
    return [this](std::string_view path, std::string_view bytes) -> util::Status {
      // A refused file leaves no trace in either container, so the order shows exactly what was
      // stored.
      if (path == fail_on) return util::Error::of("disk full");
      order.emplace_back(path);
      // Adding a path twice replaces its bytes but lists it twice in the order.
      files[std::string(path)] = std::string(bytes);
      return util::ok_status();
    };
  }
};

// Copies of one render call's arguments, so they can be checked after the writer has returned.
struct RenderCall {
  std::vector<std::string> lines;
  bool reversed;
  std::string title;
};

TEST(MemoryFiles, EmptyProfileStillGivesReadableFiles) {
  // An empty list becomes a single placeholder line, while a list with entries passes through
  // unchanged. The graphs and the .prof file below both get that placeholder.
  EXPECT_EQ(ensure_not_empty({}), std::vector<std::string>{std::string(NO_MEMORY_DATA_LINE)});
  EXPECT_EQ(ensure_not_empty({"a 1", "b 2"}), (std::vector<std::string>{"a 1", "b 2"}));

  FakeArchive archive;
  std::vector<RenderCall> calls;
  const auto render = [&](const std::vector<std::string>& lines, bool reversed, const std::string& title) {
    calls.push_back({lines, reversed, title});
    // A different picture for each direction shows up a mix-up of the two file names.
    return util::Result<std::string>(std::string(reversed ? "<svg>R</svg>" : "<svg>N</svg>"));
  };
  ASSERT_TRUE(write_memory_profiling(MemoryProfile{}, render, archive.add_file()).ok());
  EXPECT_EQ(archive.order,
            (std::vector<std::string>{"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}));
  EXPECT_EQ(archive.files["peak-memory.svg"], "<svg>N</svg>");
  EXPECT_EQ(archive.files["peak-memory-reversed.svg"], "<svg>R</svg>");
  EXPECT_EQ(archive.files["peak-memory.prof"], NO_MEMORY_DATA_LINE);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].reversed);
  EXPECT_TRUE(calls[1].reversed);
  // The title keeps a number even for a peak of zero.
  EXPECT_EQ(calls[0].title, "Peak tracked memory usage (0.0 MiB)");
  EXPECT_EQ(calls[1].lines, std::vector<std::string>{std::string(NO_MEMORY_DATA_LINE)});
}

TEST(MemoryFiles, GraphsUseSourceLinesAndProfUsesPlainLines) {
  FakeArchive archive;
  std::vector<RenderCall> calls;
  const auto render = [&](const std::vector<std::string>& lines, bool reversed, const std::string& title) {
    calls.push_back({lines, reversed, title});
    return util::Result<std::string>(std::string("svg"));
  };
  MemoryProfile profile;
  // This is 1572864 bytes, which the title must show as 1.5 MiB.
  profile.peak_bytes = 3 * 1048576 / 2;
  profile.lines_with_source = {"f (a.py:1)  x = 1 10", "g (a.py:2)  y = 2 20"};
  profile.lines_plain = {"f (a.py:1) 10", "g (a.py:2) 20"};
  ASSERT_TRUE(write_memory_profiling(profile, render, archive.add_file()).ok());
  EXPECT_EQ(calls.at(0).title, "Peak tracked memory usage (1.5 MiB)");
  EXPECT_EQ(calls.at(0).lines, profile.lines_with_source);
  EXPECT_EQ(calls.at(1).lines, profile.lines_with_source);  // freed only after the last graph is drawn
  // The plain lines go only into the .prof file; the graphs got the variant with source text.
  EXPECT_EQ(archive.files["peak-memory.prof"], "f (a.py:1) 10\ng (a.py:2) 20");  // no final line break
  // Large peaks stay in MiB: 5368709120 / 1048576 = 5120. The ull suffix keeps the product from
  // overflowing an int.
  EXPECT_EQ(peak_memory_title(1048576ull * 1024 * 5), "Peak tracked memory usage (5120.0 MiB)");
}

TEST(MemoryFiles, ProfTextIsTheLinesJoinedWithoutAFinalBreak) {
  // An empty line in the middle is kept and shows as two breaks in a row; an empty list gives an
  // empty text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""}, {{"a 1"}, "a 1"}, {{"a 1", "", "b 2"}, "a 1\n\nb 2"}};
  for (const auto& [lines, text] : cases) EXPECT_EQ(join_lines(lines), text);
  // With thousands of stacks the text is MiBs: sized once, not grown by doubling.
  const std::string joined = join_lines(std::vector<std::string>(1000, std::string(100, 'x')));
  // 1000 lines of 100 characters plus 999 breaks make 100999.
  EXPECT_EQ(joined.size(), 1000u * 101 - 1);
  // Capacity equals size only if the full length was reserved up front and the standard library
  // reserves exactly what it is asked for. Growing step by step would normally leave spare room.
  EXPECT_EQ(joined.capacity(), joined.size());
}

// The launcher prints the peak from the whole KiB the job API gives it; the
// page and the graph must round the same figure the same way.
TEST(MemoryFiles, PeakReadsTheSameWhereverItIsShown) {
  struct Case {
    std::uint64_t bytes;
    const char* mib;
  };
  // 302.25 has an exact binary form, so the middle case is a true tie and rounds to the even
  // digit, 302.2. One KiB more is about 302.251 and rounds up to 302.3.
  const Case cases[] = {
      {302 * 1048576ull + 262144 - 1, "302.2 MiB"},  // 302.25 MiB less a byte
      {302 * 1048576ull + 262144, "302.2 MiB"},      // half-way rounds to even, as the launcher's does
      {302 * 1048576ull + 262144 + 1024, "302.3 MiB"},
      {1048576ull - 1, PEAK_UNDER_ONE_MIB.data()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peak_memory_text(c.bytes), c.mib) << c.bytes;
    char launcher[48];  // what "%.1f MiB" % (kb / 1024.0) prints
    // The integer division drops the bytes beyond a whole KiB, as happens to the figure the
    // launcher gets. For the first case that leaves 309503 KiB, about 302.249 MiB, and still
    // prints 302.2.
    std::snprintf(launcher, sizeof launcher, "%.1f MiB", static_cast<double>(c.bytes / 1024) / 1024.0);
    // Below 1 MiB the page shows a fixed text, so the two forms differ: 1048575 bytes are 1023
    // KiB, which the launcher's format would round to 1.0 MiB.
    if (c.bytes >= 1048576) {
      EXPECT_EQ(peak_memory_text(c.bytes), launcher);
      EXPECT_EQ(peak_memory_title(c.bytes), "Peak tracked memory usage (" + std::string(c.mib) + ")");
    }
  }
}

TEST(MemoryFiles, TitleNamesWhatTheGraphLeavesOut) {
  struct Case {
    memtrack::LeftOutCallstacks left_out;
    const char* title;
  };
  // Each pair is the number of stacks and their bytes. 2726298 / 1048576 is 2.6, a count of one
  // takes the singular, and a count of zero drops the note from the title.
  const Case cases[] = {
      {{0, 0}, "Peak tracked memory usage (258.0 MiB)"},
      {{1, 104858}, "Peak tracked memory usage (258.0 MiB; 1 small stack, 0.1 MiB, not drawn)"},
      {{41, 2726298}, "Peak tracked memory usage (258.0 MiB; 41 small stacks, 2.6 MiB, not drawn)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peak_memory_title(258 * 1048576ull, c.left_out), c.title);
    FakeArchive archive;
    std::vector<std::string> titles;
    const auto render = [&](const std::vector<std::string>&, bool, const std::string& title) {
      titles.push_back(title);
      return util::Result<std::string>(std::string("svg"));
    };
    MemoryProfile profile;
    profile.peak_bytes = 258 * 1048576ull;
    profile.left_out = c.left_out;
    const auto written = write_memory_profiling(profile, render, archive.add_file());
    ASSERT_TRUE(written.ok());
    // The writer hands the left-out figures back to its caller, which is how the page can show the
    // same note as the graphs.
    EXPECT_EQ(*written, c.left_out);
    // Both directions carry the same title, so the note appears on each graph.
    EXPECT_EQ(titles, (std::vector<std::string>{c.title, c.title}));
  }
}

TEST(MemoryFiles, StopsAtTheFirstError) {
  FakeArchive archive;
  int renders = 0;
  const auto failing_render = [&](const std::vector<std::string>&, bool, const std::string&) {
    ++renders;
    return util::Result<std::string>(util::Error::of("No stack counts found"));
  };
  const auto render_failed = write_memory_profiling(MemoryProfile{}, failing_render, archive.add_file());
  ASSERT_FALSE(render_failed.ok());
  EXPECT_EQ(render_failed.error().message, "No stack counts found");
  // The first failed graph ends the work: the reversed one is not tried, and not even the .prof
  // file is added.
  EXPECT_EQ(renders, 1);
  EXPECT_TRUE(archive.order.empty());

  // Here the failure comes from the archive, on the second file.
  archive.fail_on = "peak-memory-reversed.svg";
  const auto render = [](const std::vector<std::string>&, bool, const std::string&) {
    return util::Result<std::string>(std::string("svg"));
  };
  const auto add_failed = write_memory_profiling(MemoryProfile{}, render, archive.add_file());
  ASSERT_FALSE(add_failed.ok());
  EXPECT_EQ(add_failed.error().message, "disk full");
  // Files added before the error stay in the archive, and nothing after the refused one is
  // attempted.
  EXPECT_EQ(archive.order, std::vector<std::string>{"peak-memory.svg"});
}

class WriteReport : public ::testing::Test {
 protected:
  WriteReport() {
    inputs.python_version = "3.8.18 (default)";
    // The step reads the fixture's fields when it runs, not when it is built, so a test can set an
    // error or the left-out figures just before write().
    inputs.write_memory_profiling = [this](const AddFile& add) -> util::Result<memtrack::LeftOutCallstacks> {
      ++memory_calls;
      // The error is returned before anything is added, so a failing step leaves the archive as it
      // was.
      if (!memory_error.empty()) return util::Error::of(memory_error);
      if (util::Status s = add("peak-memory.svg", "m"); !s) return s.error();
      return left_out;
    };
    inputs.dump_profile = [this](const AddFile& add) -> util::Result<std::vector<TimelineHTMLElement>> {
      ++profile_calls;
      if (!profile_error.empty()) return util::Error::of(profile_error);
      if (util::Status s = add("performance/thread-1.svg", "t"); !s) return s.error();
      // The page shows these elements; the timeline's path has to match the file added just above.
      return std::vector<TimelineHTMLElement>{ProcessHeading{"Process 7"},
                                              ThreadTimeline{"Thread 8 timeline", "performance/thread-1.svg"}};
    };
  }
  util::Status write() {
    // The command contains characters that are special in HTML, so the page tests can see whether
    // it was escaped.
    return write_report(inputs, archive.add_file(), "job <1> & co",
                        std::chrono::system_clock::time_point(std::chrono::seconds(1677906367)));
  }
  ReportInputs inputs;
  FakeArchive archive;
  int memory_calls = 0;
  int profile_calls = 0;
  std::string memory_error;
  std::string profile_error;
  memtrack::LeftOutCallstacks left_out;
};

TEST_F(WriteReport, WritesMemoryThenRuntimeThenThePageLast) {
  ASSERT_TRUE(write().ok());
  // The three files between the steps' output and the page come from write_report itself, even
  // though no step added a .prof file. There is no memory chart, because this test provides no
  // memory over time.
  EXPECT_EQ(archive.order,
            (std::vector<std::string>{"peak-memory.svg", "performance/thread-1.svg", "peak-memory.speedscope.json",
                                      "summary.txt", "summary.json", "index.html"}));
  const std::string& page = archive.files["index.html"];
  EXPECT_NE(page.find("<code>job &lt;1&gt; &amp; co</code>"), std::string::npos);
  EXPECT_NE(page.find("Job started: 2023-03-04T05:06:07Z"), std::string::npos);
  EXPECT_NE(page.find("Python version: 3.8.18 (default)"), std::string::npos);
  EXPECT_NE(page.find("<h5 class=\"timeline-headline\">Thread 8 timeline</h5>"), std::string::npos);
  // The finish time is not fixed by the test, so only the error text is ruled out.
  EXPECT_EQ(page.find("Job finished: error-getting-time"), std::string::npos);
}

TEST_F(WriteReport, PeakNamesWhatTheMemoryGraphsLeaveOut) {
  inputs.figures.peak_bytes = 258 * 1048576ull;
  ASSERT_TRUE(write().ok());
  // The closing tag directly after the figure proves that no note follows it.
  EXPECT_NE(archive.files["index.html"].find("<dd id=\"peakMemory\">258.0 MiB</dd>"), std::string::npos);

  left_out = {41, 2726298};
  // The second run uses the same archive, and its page replaces the first one in the map.
  ASSERT_TRUE(write().ok());
  EXPECT_NE(archive.files["index.html"].find("<dd id=\"peakMemory\">258.0 MiB; <span id=\"peakLeftOut\">41 small "
                                             "stacks, 2.6 MiB, not drawn in the memory graphs</span></dd>"),
            std::string::npos);
}

// The stacks exist only in the .prof texts the steps add, so the tables must be built from the
// bytes passing through the add function.
TEST_F(WriteReport, SummaryExportsAndMemoryChartComeFromWhatWasWritten) {
  inputs.write_memory_profiling = [](const AddFile& add) -> util::Result<memtrack::LeftOutCallstacks> {
    // Frames run from the outermost call to the innermost, followed by the bytes. An amount counts
    // for the innermost frame: load gets 3 MiB of 4, or 75%, and raw_decode 1 MiB, or 25%. In the
    // table limited to the program, raw_decode's share moves to the nearest program frame,
    // main.py:3.
    if (util::Status s = add("peak-memory.prof",
                             "/job/main.py:3 (<module>);/job/main.py:9 (load) 3145728\n"
                             "/job/main.py:3 (<module>);/usr/lib/python3/json/decoder.py:353 (raw_decode) 1048576");
        !s) {
      return s.error();
    }
    return memtrack::LeftOutCallstacks{};
  };
  inputs.dump_profile = [](const AddFile& add) -> util::Result<std::vector<TimelineHTMLElement>> {
    if (util::Status s = add("performance.prof",
                             "/job/main.py:9 (load);\u27A4 CPU \u27A4 30\n"
                             "/job/main.py:12 (wait);\u29D7 Waiting \u29D7 70");
        !s) {
      return s.error();
    }
    // The time table reads the CPU time, not the samples.
    if (util::Status s = add("cpu-time.prof", "/job/main.py:9 (load) 1410000"); !s) return s.error();
    return std::vector<TimelineHTMLElement>{};
  };
  inputs.memory_over_time = [] {
    MemoryOverTime memory;
    memory.duration_ms = 940;
    // Each span is a start, an end and the bytes held. The peak at 500 ms lies within the second
    // span.
    memory.spans = {{0, 470, 1048576}, {470, 940, 4194304}};
    memory.peak_bytes = 4194304;
    memory.peak_at_ms = 500;
    return std::optional<MemoryOverTime>(memory);
  };
  inputs.figures.wall_seconds = 2.5;
  // User and system time add up to the total of 1.75 s expected below.
  inputs.figures.cpu_user_seconds = 1.25;
  inputs.figures.cpu_system_seconds = 0.5;
  inputs.figures.peak_bytes = 4194304;
  inputs.figures.peak_at_seconds = 0.5;
  inputs.figures.path_roots = {"/job/", "/usr/lib/python3/"};
  // The flag decides which table a frame may appear in: files under /job/ belong to the program,
  // those under the Python library do not.
  inputs.figures.program_files = ProgramFiles({{"/job/", true}, {"/usr/lib/python3/", false}});
  // The same notice must appear unchanged in the JSON and escaped in the HTML.
  inputs.figures.notices = {"ended <early> & was cut"};
  ASSERT_TRUE(write().ok());
  // The chart follows both steps, and the page still comes last.
  EXPECT_EQ(archive.order, (std::vector<std::string>{"peak-memory.prof", "performance.prof", "cpu-time.prof",
                                                     "peak-memory.speedscope.json", "performance/memory.svg",
                                                     "summary.txt", "summary.json", "index.html"}));
  // The page's figures and rows, each row's frame taken apart.
  const std::string& summary = archive.files["summary.json"];
  // Each JSON row carries the shortened position for display and also the full file, line and
  // function, so a reader need not split the text.
  for (const char* text : {
           "\"format\": 1,",
           "\"wall_seconds\": 2.5,",
           "\"total\": 1.75",
           "\"text\": \"4.0 MiB\"",
           "\"at_seconds\": 0.5,",
           "\"notices\": [\n    \"ended <early> & was cut\"\n  ]",
           "\"where\": \"json/decoder.py:353 raw_decode\",\n"
           "          \"file\": \"/usr/lib/python3/json/decoder.py\",\n"
           "          \"line\": 353,\n"
           "          \"function\": \"raw_decode\",\n"
           "          \"amount\": 1048576,",
           "\"amount\": 1410000,\n          \"amount_text\": \"1.41 s\",\n          \"share_text\": \"100%\"",
       }) {
    EXPECT_NE(summary.find(text), std::string::npos) << text << "\n" << summary;
  }
  // What the launcher prints: the page's rows, files in full.
  EXPECT_EQ(archive.files["summary.txt"],
            "Top lines in your program by memory at the peak:\n"
            "     3.0 MiB  75%  /job/main.py:9 load\n"
            "     1.0 MiB  25%  /job/main.py:3 <module>\n"
            "Top lines anywhere by memory at the peak:\n"
            "     3.0 MiB  75%  /job/main.py:9 load\n"
            "     1.0 MiB  25%  /usr/lib/python3/json/decoder.py:353 raw_decode\n"
            "Top lines in your program by CPU time (CPU the Python threads used; waiting, also for a CPU, not "
            "counted):\n"
            "      1.41 s 100%  /job/main.py:9 load\n"
            "Top lines anywhere by CPU time (CPU the Python threads used; waiting, also for a CPU, not counted):\n"
            "      1.41 s 100%  /job/main.py:9 load\n");
  const std::string& page = archive.files["index.html"];
  // The visible text is shortened while the tooltip keeps the full path, and frame names such as
  // <module> have to be escaped in both.
  for (const char* text : {
           "<p class=\"notice\">ended &lt;early&gt; &amp; was cut</p>",
           "<dd id=\"wallTime\">2.50 s</dd>",
           "<dd id=\"cpuTime\">1.75 s (user 1.25 s, system 0.50 s)</dd>",
           "<dd id=\"peakMemory\">4.0 MiB, reached 0.50 s after the start</dd>",
           // Rows: the file shortened, the full path in the tooltip, a link to the graph.
           "<a href=\"#peak-memory-reversed-block\" title=\"/job/main.py:9 load\">main.py:9 load</a></td>"
           "<td class=\"amount\">3.0 MiB</td><td class=\"share\">75%</td>",
           ">json/decoder.py:353 raw_decode</a></td><td class=\"amount\">1.0 MiB</td><td class=\"share\">25%</td>",
           "title=\"/job/main.py:3 &lt;module&gt;\">main.py:3 &lt;module&gt;</a></td><td class=\"amount\">1.0 MiB</td>",
           "<a href=\"#performance-reversed-block\" title=\"/job/main.py:9 load\">main.py:9 load</a></td>"
           "<td class=\"amount\">1.41 s</td><td class=\"share\">100%</td>",
           "<img src=\"performance/memory.svg\"",
           "href=\"peak-memory.speedscope.json\"",
       }) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Waiting is not time spent.
  EXPECT_EQ(page.find("main.py:12 wait"), std::string::npos);
  // The peak at 500 ms of 940 ms is 53.19% of the way along, which matches 531.9 on an axis 1000
  // units wide.
  EXPECT_NE(archive.files["performance/memory.svg"].find("class=\"peak\" x1=\"531.9\""), std::string::npos);
}

TEST_F(WriteReport, AnyEarlierErrorMeansNoPage) {
  memory_error = "memory failed";
  util::Status status = write();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "memory failed");
  // An error in the memory step means the profile is not dumped at all.
  EXPECT_EQ(profile_calls, 0);
  EXPECT_TRUE(archive.order.empty());

  memory_error.clear();
  profile_error = "Failed to generate callstack timeline: bad input";
  status = write();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, profile_error);
  // The memory file was already added at this point; what must be absent is the page.
  EXPECT_EQ(archive.files.count("index.html"), 0u);

  profile_error.clear();
  // A fresh archive drops the files left by the previous attempt.
  archive = FakeArchive{};
  archive.fail_on = "index.html";
  status = write();
  ASSERT_FALSE(status.ok());
  // A failure on the very last file is still reported as the result of the whole report.
  EXPECT_EQ(status.error().message, "disk full");
}

}  // namespace
}  // namespace vantelo::report
