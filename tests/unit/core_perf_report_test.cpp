/*
 * Checks the text that the report code produces: elapsed-time labels, the axis SVG, frame classes
 * and timeline lines, native thread charts, and the ordered list of timeline elements. SVG is
 * examined as a plain string: elements() cuts out tags, attribute() reads a value from one tag,
 * and count_of() counts the commas of a point list. Spacing and attribute order are therefore part
 * of what is expected, and a harmless-looking change in how the SVG is written can fail a test.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "panics/panics.h"
#include "report/native_thread_chart.h"
#include "report/thread_status_names.h"
#include "report/timeline_axis.h"
#include "report/timeline_elements.h"

namespace vantelo::performance {
namespace {

// Every element of the SVG that starts with `open`, up to `close` inclusive.
std::vector<std::string> elements(const std::string& svg, const std::string& open, const std::string& close) {
  // An element ends at the first `close` after its opening, so a nested element of the same tag
  // would cut the outer one short. An opening without a `close` after it ends the search, since no
  // later opening could have one either.
  std::vector<std::string> out;
  for (auto at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
    const auto end = svg.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(svg.substr(at, end + close.size() - at));
  }
  return out;
}

// The leading space keeps a name from matching the tail of a longer one: "width" does not match
// stroke-width="2". The value starts name.size() + 3 characters on, past the space, the equals
// sign and the opening quote. A missing attribute gives an empty string, the same as an empty
// value.
std::string attribute(const std::string& element, const std::string& name) {
  const auto at = element.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 3;
  return element.substr(start, element.find('"', start) - start);
}

// The total alone picks the unit, so that labels of one axis agree: seconds up to 60000 ms,
// minutes up to 3600000 ms, hours above that. Smaller units are cut off, not rounded: 59999 ms
// under an hours total is "0h 0m". Hours do not roll over into days, hence "25h 1m".
TEST(ElapsedLabels, UnitFollowsTheTotal) {
  struct Case {
    std::uint64_t elapsed;
    std::uint64_t total;
    const char* label;
  };
  const Case cases[] = {
      {1050, 4700, "1.050s"},       {0, 0, "0.000s"},
      {60000, 60000, "60.000s"},  // up to a minute
      {7, 60000, "0.007s"},         {95000, 100000, "1m 35s"},
      {60000, 60001, "1m 0s"},      {3600000, 3600000, "60m 0s"},
      {5400000, 7200000, "1h 30m"}, {3600000, 3600001, "1h 0m"},
      {59999, 3600001, "0h 0m"},    {90061000, 90061000, "25h 1m"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsed_ms_to_string(c.elapsed, c.total), c.label) << c.elapsed;
}

// Label i stands at total x i / 10. A total of 4700 ms gives steps of 470 ms, and 90000 ms gives
// steps of 9 s.
TEST(ElapsedLabels, ElevenAxisLabels) {
  using Labels = std::array<std::string, 11>;
  EXPECT_EQ(timeline_axis_labels(4700), (Labels{"0.000s", "0.470s", "0.940s", "1.410s", "1.880s", "2.350s", "2.820s",
                                                "3.290s", "3.760s", "4.230s", "4.700s"}));
  EXPECT_EQ(timeline_axis_labels(90000), (Labels{"0m 0s", "0m 9s", "0m 18s", "0m 27s", "0m 36s", "0m 45s", "0m 54s",
                                                 "1m 3s", "1m 12s", "1m 21s", "1m 30s"}));
  EXPECT_EQ(timeline_axis_labels(7200000), (Labels{"0h 0m", "0h 12m", "0h 24m", "0h 36m", "0h 48m", "1h 0m", "1h 12m",
                                                   "1h 24m", "1h 36m", "1h 48m", "2h 0m"}));
  // A total so large that total x i overflows saturates instead of wrapping.
  const Labels huge = timeline_axis_labels(UINT64_MAX);
  // For the last label total x 10 stops at UINT64_MAX, and the division by 10 comes after it. The
  // label is therefore a tenth of the total, not the total.
  EXPECT_EQ(huge[10], elapsed_ms_to_string(UINT64_MAX / 10, UINT64_MAX));
}

TEST(TimelineAxis, TicksAndLabelsInPlace) {
  auto svg = dump_timeline_axis(4700);
  ASSERT_TRUE(svg.ok());
  // rfind with position 0 can only match at the very start, which makes it a prefix test.
  EXPECT_EQ(svg->rfind("<?xml version=\"1.0\" standalone=\"no\"?>", 0), 0u);
  EXPECT_NE(svg->find("id=\"svg\""), std::string::npos);
  EXPECT_NE(svg->find("viewBox=\"0 0 1200 50\""), std::string::npos);
  EXPECT_NE(svg->find("d=\"M0 36 L1199 36\""), std::string::npos);
  const std::vector<std::string> labels = {"0.000s", "0.470s", "0.940s", "1.410s", "1.880s", "2.350s",
                                           "2.820s", "3.290s", "3.760s", "4.230s", "4.700s"};
  std::vector<std::string> expected;
  for (int i = 0; i <= 10; ++i) {
    // Ticks are 120 units apart, but the last one stands at 1199 instead of 1200, where the axis
    // line ends, so that it stays inside the 1200-unit view box.
    const int x = i == 10 ? 1199 : i * 120;
    // The outer labels are anchored at their outer edge. Centred on x = 0 or x = 1199, half of
    // their text would fall outside the drawing.
    const char* anchor = i == 0 ? "start" : (i == 10 ? "end" : "middle");
    expected.push_back("<text x=\"" + std::to_string(x) + "\" y=\"24\" text-anchor=\"" + anchor + "\">" + labels[i] +
                       "</text>");
  }
  EXPECT_EQ(elements(*svg, "<text ", "</text>"), expected);
  EXPECT_NE(svg->find("d=\"M1199 36 L1199 26\""), std::string::npos);
  EXPECT_EQ(svg->substr(svg->size() - 7), "</svg>\n");
}

TEST(ThreadStatusNames, TimelineFramesAreClassedByTheirDrawnNames) {
  // Timelines draw the glyph names, so the classes name them.
  EXPECT_EQ(timeline_frame_attributes(),
            "▫ (Unstarted thread) ▫\tclass=unstarted-frame\n"
            "► CPU ►\tclass=running-frame\n"
            "◦ Waiting for a CPU ◦\tclass=cpu-wait-frame\n"
            "○ Waiting ○\tclass=waiting-frame\n"
            "● Uninterruptible wait ●\tclass=waiting-frame\n"
            "◊ Other ◊\tclass=waiting-frame\n"
            "▪ (Finished thread) ▪\tclass=dead-frame\n");
}

TEST(TimelineSvg, ClosingTagsGetStyleAndScript) {
  // The colours in this constant text are compared with get_css_color, so changing a state's
  // colour in one place only fails here.
  const std::string extra(EXTRA_CONTENT_FOR_TIMELINE_SVG);
  EXPECT_NE(extra.find(".waiting-frame rect { fill: " + get_css_color(ThreadStatus::Waiting) + "; }\n"),
            std::string::npos);
  EXPECT_NE(extra.find(".cpu-wait-frame rect { fill: " + get_css_color(ThreadStatus::WaitingForCpu) + "; }\n"),
            std::string::npos);
  EXPECT_NE(extra.find(".running-frame rect { fill: " + get_css_color(ThreadStatus::Running) + "; }\n"),
            std::string::npos);
  EXPECT_EQ(extra.rfind("\n</svg>\n<style type=\"text/css\">\n", 0), 0u);
}

TEST(TimelineSvg, OneLinePerKeptValue) {
  using Value = CallstackWithStatus<std::string>;
  // Only a sampled value has a stack to convert. Its state is added as the innermost frame, then a
  // space and the weight; unstarted and finished values consist of their state name alone.
  auto text = [](const std::string& stack) { return stack; };
  EXPECT_EQ(timeline_value_line(Value::unstarted(), 94, text), "▫ (Unstarted thread) ▫ 94");
  EXPECT_EQ(timeline_value_line(Value::dead(), 47, text), "▪ (Finished thread) ▪ 47");
  const Value sampled = Value::sampled(ThreadStatus::Waiting, std::make_shared<const std::string>("main;f"));
  EXPECT_EQ(timeline_value_line(sampled, 47, text), "main;f;○ Waiting ○ 47");
}

// The slots are in this fixed order. There is none for waiting for a CPU, which is told apart for
// Python threads only.
ThreadStatusCounts counts(float running, float waiting, float uninterruptible, float other) {
  return ThreadStatusCounts{{running, waiting, uninterruptible, other}};
}

TEST(NativeThreadChart, JsonOfTwoStates) {
  // Both slices add up to two threads (1 + 1 and 0.5 + 1.5), hence max_threads 2. The peaks of the
  // single states, 1 and 1.5, would add up to more.
  const std::vector<ThreadStatusCounts> values = {counts(1, 1, 0, 0), counts(0.5f, 1.5f, 0, 0)};
  const NativeThreadStatusCountTimeline chart(values, "libfoo.so");
  auto json = chart.to_json();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"max_threads":2,"status_counts":{"Running":[1.0,0.5],"Waiting":[1.0,1.5],)"
                   R"("Uninterruptible":null,"Other":null},"num_samples":2,"shared_library":"libfoo.so"})");
}

// max_threads is the largest total of a slice, rounded up: 0.1 + 1.25 = 1.35 gives 2. The
// not-a-number slice leaves it at 0 but still counts as data.
TEST(NativeThreadChart, CountsFromMeans) {
  struct Case {
    std::vector<ThreadStatusCounts> values;
    std::uint32_t max_threads;
    const char* json_counts;
  };
  const Case cases[] = {
      // Means round up; floats print in their shortest form.
      {{counts(0.1f, 1.25f, 0, 0)}, 2, R"({"Running":[0.1],"Waiting":[1.25],"Uninterruptible":null,"Other":null})"},
      // A state that is zero in one slice only keeps all its values.
      {{counts(0, 0, 0, 3), counts(0, 0, 0, 0)},
       3,
       R"({"Running":null,"Waiting":null,"Uninterruptible":null,"Other":[3.0,0.0]})"},
      // Not-a-number never sums to zero: kept, written as null.
      {{counts(NAN, 0, 0, 0)}, 0, R"({"Running":[null],"Waiting":null,"Uninterruptible":null,"Other":null})"},
  };
  for (const Case& c : cases) {
    const NativeThreadStatusCountTimeline chart(c.values, "x");
    EXPECT_EQ(chart.max_threads(), c.max_threads);
    EXPECT_TRUE(chart.has_data());
    auto json = chart.to_json();
    ASSERT_TRUE(json.ok());
    EXPECT_NE(json->find(std::string("\"status_counts\":") + c.json_counts), std::string::npos) << *json;
  }
  // A library whose threads were in no state at any time still makes a valid chart, just one
  // without data. A chart without slices is refused with a panic.
  const std::vector<ThreadStatusCounts> idle = {counts(0, 0, 0, 0), counts(0, 0, 0, 0)};
  EXPECT_FALSE(NativeThreadStatusCountTimeline(idle, "libidle.so").has_data());
  EXPECT_THROW(NativeThreadStatusCountTimeline({}, "none"), panics::Panic);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(NativeThreadChart, SvgStretchesAndDrawsOnlyStatesWithData) {
  const std::vector<ThreadStatusCounts> values = {counts(1, 2, 0, 0), counts(3, 0, 0, 0), counts(2, 1, 0, 0)};
  auto svg = NativeThreadStatusCountTimeline(values, "libfoo.so").to_svg();
  ASSERT_TRUE(svg.ok());
  // With no fixed width and preserveAspectRatio off, a page can stretch the chart sideways while
  // its height stays 288.
  EXPECT_EQ(svg->rfind("<svg  preserveAspectRatio=\"none\" height=\"288\" viewBox=\"0 0 1150 288\"", 0), 0u) << *svg;
  EXPECT_EQ(svg->find(" width=\"1150\" "), std::string::npos);
  EXPECT_NE(svg->find(">CPU</text>"), std::string::npos);
  EXPECT_NE(svg->find(">Waiting</text>"), std::string::npos);
  EXPECT_EQ(svg->find(">Other</text>"), std::string::npos);
  EXPECT_NE(svg->find("># threads</text>"), std::string::npos);
  EXPECT_NE(svg->find("font-family=\"monospace\""), std::string::npos);
  // One series line in each state's colour, three points each.
  std::vector<std::string> lines;
  // Points are written as x,y pairs, so the number of commas is the number of points, one per
  // slice.
  for (const std::string& line : elements(*svg, "<polyline ", "/>")) {
    if (attribute(line, "stroke") == "#000000") continue;  // the axes
    lines.push_back(attribute(line, "stroke") + " " + std::to_string(count_of(attribute(line, "points"), ",")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"#B2B2FF 3", "#FFB264 3"}));

  // Threads that only waited: just the "Waiting" line.
  const std::vector<ThreadStatusCounts> waiting = {counts(0, 4, 0, 0)};
  auto waiting_svg = NativeThreadStatusCountTimeline(waiting, "libwait.so").to_svg();
  ASSERT_TRUE(waiting_svg.ok());
  EXPECT_NE(waiting_svg->find(">Waiting</text>"), std::string::npos);
  EXPECT_EQ(waiting_svg->find(">CPU</text>"), std::string::npos);
}

TEST(TimelineElements, GroupedPerProcessInFirstAppearanceOrder) {
  TimelineElementsBuilder builder;
  builder.add_thread_timeline(100, 100, thread_timeline_path(1));
  builder.add_thread_timeline(200, 201, thread_timeline_path(2));
  builder.add_thread_timeline(100, 105, thread_timeline_path(3));
  builder.add_native_thread_counts(100, library_short_name("/usr/lib/libgomp.so.1"), native_threads_svg_path(1));
  // Numbers may skip libraries that had no data.
  builder.add_native_thread_counts(300, library_short_name("UNKNOWN"), native_threads_svg_path(3));
  // Thread 105 was added after process 200 but moves up to its own process's group. File numbers
  // come from the caller and keep their value, so thread-3 precedes thread-2 here.
  const std::vector<TimelineHTMLElement> expected = {
      ProcessHeading{"Process 100"},
      ThreadTimeline{"Thread 100 timeline", "performance/thread-1.svg"},
      ThreadTimeline{"Thread 105 timeline", "performance/thread-3.svg"},
      NativeThreadCounts{"libgomp.so.1 threads", "performance/nativethreads-1.svg"},
      ProcessHeading{"Process 200"},
      ThreadTimeline{"Thread 201 timeline", "performance/thread-2.svg"},
      ProcessHeading{"Process 300"},
      NativeThreadCounts{"UNKNOWN threads", "performance/nativethreads-3.svg"},
  };
  // finish() is called on an rvalue: the builder gives up its list and is not used again.
  EXPECT_EQ(std::move(builder).finish(), expected);
  EXPECT_EQ(native_threads_json_path(7), "performance/nativethreads-7.json");
}

}  // namespace
}  // namespace vantelo::performance
