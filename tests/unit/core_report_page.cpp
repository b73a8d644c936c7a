// The report page: every inserted value escaped, the page's fixed structure
// (ids, classes, texts the script and the user rely on), and no outside
// reference unless a version-check address is configured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report_template.h"

namespace vantelo::report {
namespace {

// A failed render is recorded here with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty page, on which checks that a text is
// absent would pass; the failure recorded here still fails the test.
std::string render(const ReportTemplate& report) {
  util::Result<std::string> page = render_report_page(report);
  EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message);
  return page.ok() ? *page : std::string();
}

// Counts overlapping matches too, because the search moves on by one character: "aa" occurs twice
// in "aaa". An empty needle would match at each position and give the text's length plus one.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ReportPage, EscapesEveryInsertedValue) {
  // Each field carries its own marker followed by every character that HTML
  // treats specially, so a field that slips through unescaped is named.
  const std::string nasty = "<b>&\"'";
  // The entities are compared as text, so another spelling that a browser shows the same way, such
  // as a numeric one for the apostrophe, would fail.
  const std::string escaped = "&lt;b&gt;&amp;&quot;&apos;";
  ReportTemplate report;
  report.version = "VERSION" + nasty;
  report.command_line = "COMMAND" + nasty;
  report.finish_time = "FINISH" + nasty;
  report.job_id = "JOBID" + nasty;
  report.start_time = "START" + nasty;
  report.python_version = "PYTHON" + nasty;
  report.os = "OSTEXT" + nasty;
  report.hostname = "HOST" + nasty;
  report.version_check_url = "URL" + nasty;
  // One element of each kind the timeline list can hold here, since each has its own markup and so
  // its own places to escape. Paths end up inside attributes, where an unescaped quote would end
  // the value early.
  report.timelines = {ProcessHeading{"HEADING" + nasty}, ThreadTimeline{"TTITLE" + nasty, "TPATH" + nasty},
                      NativeThreadCounts{"NTITLE" + nasty, "NPATH" + nasty}};
  report.figures.notices = {"NOTICE" + nasty};
  // The four tables get different first letters (M, A, T, U), so that a failure tells which table
  // and which column let the value through.
  report.top_memory.program = {TopLine{"MWHERE" + nasty, "MFULL" + nasty, 1, "MAMOUNT" + nasty, "MSHARE" + nasty, "F"}};
  report.top_memory.anywhere = {
      TopLine{"AWHERE" + nasty, "AFULL" + nasty, 1, "AAMOUNT" + nasty, "ASHARE" + nasty, "F"}};
  report.top_time.program = {TopLine{"TWHERE" + nasty, "TFULL" + nasty, 1, "TAMOUNT" + nasty, "TSHARE" + nasty, "F"}};
  report.top_time.anywhere = {TopLine{"UWHERE" + nasty, "UFULL" + nasty, 1, "UAMOUNT" + nasty, "USHARE" + nasty, "F"}};
  const std::string page = render(report);
  // No marker may be the ending of another. The search text is the marker followed by the special
  // characters, so a marker AMOUNT would also be found in the field marked MAMOUNT and hide that
  // its own field is gone.
  for (const char* marker : {"VERSION", "COMMAND", "FINISH", "JOBID",  "START",  "PYTHON",  "OSTEXT", "HOST",
                             "URL",     "HEADING", "TTITLE", "TPATH",  "NTITLE", "NPATH",   "NOTICE", "MWHERE",
                             "MFULL",   "MAMOUNT", "MSHARE", "TWHERE", "TFULL",  "TAMOUNT", "TSHARE", "AWHERE",
                             "AFULL",   "AAMOUNT", "ASHARE", "UWHERE", "UFULL",  "UAMOUNT", "USHARE"}) {
    SCOPED_TRACE(marker);
    // Both counts are needed. Without the second, a field that the page dropped would pass;
    // without the first, a value escaped in one place and raw in another would. The second is a
    // minimum because a value may be shown more than once, as the finish time is in the title and
    // in the details.
    EXPECT_EQ(count(page, marker + nasty), 0u);
    EXPECT_GE(count(page, marker + escaped), 1u);
  }
}

// Inserted values must not be expanded a second time: the job id and the command contain tags that
// name real fields of the report.
TEST(ReportPage, ValuesThatLookLikeTemplateTagsStayLiteral) {
  ReportTemplate report;
  report.job_id = "{{hostname}}";
  report.command_line = "python -c '{{{version}}}'";
  report.hostname = "HOSTNAME";
  const std::string page = render(report);
  EXPECT_NE(page.find("<code>{{hostname}}</code>"), std::string::npos);
  // Only the part in braces is looked for, because the apostrophes around it in the command are
  // escaped on the page.
  EXPECT_NE(page.find("{{{version}}}"), std::string::npos);
  // Exactly one: the host's own row. A second would mean that the tag in the job id had been
  // replaced by the host name.
  EXPECT_EQ(count(page, "HOSTNAME"), 1u);
}

TEST(ReportPage, HasTheStructureTheScriptAndTheUserRelyOn) {
  ReportTemplate report;
  report.finish_time = "2023-03-04T05:06:07Z";
  report.job_id = "job-1";
  report.available_cpus = 6;
  const std::string page = render(report);

  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" check: not even a blank line may come before the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Vantelo Profiling Report (2023-03-04T05:06:07Z)</title>"), std::string::npos);
  // The version is not set in this test, so this is the text of an untouched report and has to
  // change together with that default. The same holds for data-version in the version-check test.
  EXPECT_NE(page.find("Vantelo version: 2023.3.4 <span id=\"latestVanteloVersion\" style=\"color: #ee1111\"></span>"),
            std::string::npos);
  EXPECT_NE(page.find("<dt>Job ID</dt><dd><code>job-1</code></dd>"), std::string::npos);
  // With no limit set the whole row is left out, not shown as zero. The page was rendered before
  // the figures below are filled in, so it keeps this state for the later checks.
  EXPECT_EQ(page.find("memoryLimit"), std::string::npos);
  // 384 of 512 MiB gives the 75% expected below. The shifts are done in int, which holds these
  // values but not 2048 << 20.
  report.figures.peak_bytes = 384 << 20;
  report.figures.memory_limit_bytes = 512 << 20;
  EXPECT_NE(render(report).find(
                "<dt>Memory limit (cgroup)</dt><dd id=\"memoryLimit\">512.0 MiB; the peak was 75% of it</dd>"),
            std::string::npos);
  EXPECT_NE(page.find("Available CPUs: 6 <small>(logical CPUs, including where relevant the impact of hyperthreading, "
                      "schedaffinity, and cgroups/containers)</small>"),
            std::string::npos);

  // Ids have to be unique in a page, as a lookup by id yields a single element; the full-screen
  // buttons, for one, pass such an id to fullScreen.
  for (const char* id :
       {"latestVanteloVersion", "timelineSlider", "timelineStartPercentage", "timelineEndPercentage", "timelineView",
        "peak-memory-svg", "peak-memory-reversed-svg", "performance-svg", "performance-reversed-svg"}) {
    EXPECT_EQ(count(page, std::string("id=\"") + id + "\""), 1u) << id;
  }
  // The leading dot looks for the style rule, not for an element that carries the class.
  for (const char* cls :
       {"grid-container", "slider-handle", "slider-fill", "svg-container", "svg-container-2", "timeline-headline"}) {
    EXPECT_NE(page.find(std::string(".") + cls), std::string::npos) << "no style for " << cls;
  }
  // One handle for each end of the selected range, which starts out as the whole run, 0 to 100.
  EXPECT_EQ(count(page, "class=\"slider-handle\""), 2u);
  EXPECT_NE(page.find("data=\"performance/timeline_axis.svg\""), std::string::npos);
  EXPECT_NE(page.find("data-initial-start=\"0\" data-initial-end=\"100\""), std::string::npos);
  EXPECT_NE(page.find("\"moved.zf.slider\""), std::string::npos);
  EXPECT_NE(page.find("function fullScreen(id)"), std::string::npos);
  EXPECT_NE(page.find("function loaded()"), std::string::npos);

  // The visible texts, in page order.
  const std::vector<std::string> in_order = {
      "<h1>Vantelo Performance + Memory Profiling</h1>",
      "<h2>Job and system info</h2>",
      "<dt>Peak memory</dt>",
      "<h3>Top lines in your program by memory at the peak</h3>",
      "None of the memory at the peak was held by your program&apos;s own code.",
      "<h3>Top lines anywhere by memory at the peak</h3>",
      "No memory was tracked at the peak.",
      "<h3>Top lines in your program by CPU time</h3>",
      "No CPU time was measured in your program&apos;s own code.",
      "<h3>Top lines anywhere by CPU time</h3>",
      "No CPU time was measured.",
      "href=\"peak-memory.speedscope.json\"",
      "href=\"performance.speedscope.json\"",
      "<summary>More details</summary>",
      "Job started:",
      "Job finished:",
      "Command: <code>",
      "Hostname:",
      "Python version:",
      "OS:",
      "Available CPUs:",
      "<h2>Runtime performance: per-thread timeline</h2>",
      "<summary>What information does this graph provide?</summary>",
      "The graph is sampled, approximately 500-1000 samples are taken, spread out evenly across the job's runtime.",
      "Each sample is ~47ms of wall-clock time in a single thread that is alive at that moment time, whatever the "
      "thread was doing.",
      "<summary>Tips and tricks</summary>",
      "Drag the sliders on top to zoom in.",
      "Hover over a frame to see the full text as a tooltip.",
      "You can resize each thread timeline vertically by dragging the bottom-right corner.",
      "id=\"timelineView\"",
      "<h2>Memory profiling: combined flamegraph</h2>",
      "<summary>Known limitations</summary>",
      "OpenBLAS allocations are currently omitted, since they tend to be misleading",
      "<details id=\"peak-memory-block\" open>\n<summary><b>Normal memory graph</b></summary>",
      "onclick=\"fullScreen('peak-memory-svg')\">Full screen</button> · <a href=\"peak-memory.svg\" "
      "target=\"_blank\"><button class=\"button\">Open in new window</button></a>",
      "<object data=\"peak-memory.svg\" type=\"image/svg+xml\" id=\"peak-memory-svg\" width=\"100%\">",
      "<details id=\"peak-memory-reversed-block\">\n<summary><b>Reversed memory graph</b></summary>",
      "id=\"peak-memory-reversed-svg\"",
      "<h2>Runtime performance: combined flamegraph</h2>",
      "<b>You usually don't want to use this graph for multithreaded or multiprocessing jobs; use the timeline "
      "instead if possible.</b>",
      "<details id=\"performance-block\">\n<summary><b>Combined threads flamegraph</b></summary>",
      "<a href=\"performance.svg\" target=\"_blank\">",
      "id=\"performance-svg\"",
      "<details id=\"performance-reversed-block\">\n<summary><b>Reversed threads flamegraph</b></summary>",
      "id=\"performance-reversed-svg\"",
      "</html>",
  };
  // Each search starts behind the previous match, so the texts must follow one another without
  // overlap. They are compared as written in the page source: the messages of the empty program
  // tables have &apos;, while the graph explanations keep a plain apostrophe.
  std::size_t at = 0;
  for (const std::string& text : in_order) {
    const auto found = page.find(text, at);
    // This has to stop the test: going on would add the text's length to npos, which wraps around
    // to a small position and restarts the search near the top.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    at = found + text.size();
  }
  // Only the normal memory graph starts unfolded; another block opened by default would raise the
  // count.
  EXPECT_EQ(count(page, " open>"), 1u);
}

TEST(ReportPage, RendersTimelineElementsInOrder) {
  ReportTemplate report;
  report.timelines = {ProcessHeading{"Process 10"}, ThreadTimeline{"Thread 11 timeline", "performance/thread-1.svg"},
                      NativeThreadCounts{"libfoo.so threads", "performance/nativethreads-1.svg"},
                      ProcessHeading{"Process 20"}};
  const std::string page = render(report);
  // The tag is left unclosed here because a style attribute follows the id.
  const auto view = page.find("<div id=\"timelineView\"");
  ASSERT_NE(view, std::string::npos);
  // Thread timelines are embedded as objects, in which an SVG can run its own script, while the
  // native thread counts are plain images of fixed height. A process heading has its rule before
  // it, the other two after them.
  const std::vector<std::string> in_order = {
      "<hr>\n<h4 class=\"timeline-headline\">Process 10</h4>",
      "<h5 class=\"timeline-headline\">Thread 11 timeline</h5>\n<div class=\"svg-container\"><object "
      "data=\"performance/thread-1.svg\" type=\"image/svg+xml\" width=\"100%\"></object></div>\n<hr>",
      "<h5 class=\"timeline-headline\">libfoo.so threads</h5>\n<div class=\"svg-container-2\"><img "
      "src=\"performance/nativethreads-1.svg\" alt=\"libfoo.so threads\" style=\"width: 100%; height: 288px; "
      "max-height: 288px\"></div>\n<hr>",
      "<hr>\n<h4 class=\"timeline-headline\">Process 20</h4>",
  };
  std::size_t at = view;
  for (const std::string& text : in_order) {
    const auto found = page.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    at = found + text.size();
  }
  // Two process headings and two titles. The ordered search alone would not notice an element
  // rendered twice.
  EXPECT_EQ(count(page, "class=\"timeline-headline\""), 4u);
}

TEST(ReportPage, WithoutTimelinesTheViewIsEmptyAndTheAxisStays) {
  const std::string page = render(ReportTemplate{});
  EXPECT_EQ(count(page, "class=\"timeline-headline\""), 0u);
  const std::string open = "<div id=\"timelineView\" style=\"position: relative\">";
  const auto start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  // The first closing tag is the view's own only while the view is empty. If an element were
  // rendered inside, the text up to that tag would not be blank, and the check below would fail as
  // well.
  const auto end = page.find("</div>", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(page.substr(start + open.size(), end - start - open.size()).find_first_not_of(" \n"), std::string::npos);
  EXPECT_NE(page.find("data=\"performance/timeline_axis.svg\""), std::string::npos);
}

TEST(ReportPage, MakesNoOutsideReferenceUnlessAVersionCheckIsConfigured) {
  ReportTemplate report;
  // A process and a thread are included so that the markup of timelines is searched for outside
  // references too.
  report.timelines = {ProcessHeading{"Process 1"}, ThreadTimeline{"Thread 1 timeline", "performance/thread-1.svg"}};
  const std::string offline = render(report);
  // The entries starting with or containing a bare // catch addresses without a scheme, which a
  // browser completes with the page's own.
  for (const char* outside : {"http://", "https://", "//cdn", "fetch(", "<link", "src=\"//"}) {
    EXPECT_EQ(offline.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(offline.find("versionCheck"), std::string::npos);

  report.version_check_url = "https://index.example/pypi/vantelo/json";
  const std::string online = render(report);
  // The one match is the configured address itself, in the data-url attribute; turning the check
  // on must bring in no other https address, nor repeat this one.
  EXPECT_EQ(count(online, "https://"), 1u);
  EXPECT_NE(online.find("<script id=\"versionCheck\" data-url=\"https://index.example/pypi/vantelo/json\" "
                        "data-version=\"2023.3.4\">"),
            std::string::npos);
  EXPECT_NE(online.find("\"(Out-of-date; latest version is \""), std::string::npos);
}

}  // namespace
}  // namespace vantelo::report
