/*
 * Renders small sets of stack lines, each written as "outer;inner count", to an SVG and reads the
 * drawn frames back, so that layout is checked through names, depths, starts and counts rather
 * than by comparing whole documents. Starts and counts are in the units of the input counts, not
 * pixels, and a root frame "all" spans the total, with the first name of a stack at depth 1.
 * Settings that the script needs are read as attributes of the frames element, and text outside
 * the frames is searched for in the SVG itself. Tests share no state: each builds its own options,
 * renders and then reads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph.h"
#include "tests/unit/flamegraph_test_util.h"

namespace vantelo::memtrack::flamegraph {
namespace {

using testing::DrawnFrame;
using testing::frames_attribute;

std::vector<DrawnFrame> frames_of(const std::string& svg) { return testing::read_frames(svg); }

// A failed render is recorded as a test failure but does not stop the test: the caller gets an
// empty string. Tests that index the frames or dereference a found one should therefore assert on
// size or null first. The error is only touched when the result is not ok.
std::string render_ok(const std::vector<std::string>& lines, const Options& options = {}) {
  auto svg = render(lines, options);
  EXPECT_TRUE(svg.ok()) << (svg.ok() ? "" : svg.error().message);
  return svg.ok() ? *svg : std::string();
}

// Null means that no frame has the name. Where a name is drawn more than once, tests rely on
// getting the first one, as with the two "b" frames of the unsorted graph.
const DrawnFrame* find(const std::vector<DrawnFrame>& frames, const std::string& name) {
  return testing::find_frame(frames, name);
}

// Frames at one depth, left to right, as names.
std::vector<std::string> row(const std::vector<DrawnFrame>& frames, std::uint32_t depth) {
  // Pointers into the caller's vector avoid copying frames while sorting; only the names are
  // copied out. Sorting by start makes the result independent of the order in which the document
  // lists its frames, and repeated names are kept.
  std::vector<const DrawnFrame*> at;
  for (const DrawnFrame& f : frames) {
    if (f.depth == depth) at.push_back(&f);
  }
  std::sort(at.begin(), at.end(), [](auto* a, auto* b) { return a->start < b->start; });
  std::vector<std::string> names;
  for (auto* f : at) names.push_back(f->name);
  return names;
}

TEST(FlamegraphRender, MergesPrefixesSortsByNameAndSizesFramesByCount) {
  // The input is deliberately out of order, and "main;a" is both a stack of its own and the prefix
  // of another. So a counts 300 + 200 = 500, main counts 500 + 100 = 600, and with other's 400 the
  // total is 1000.
  const std::string svg = render_ok({"main;b 100", "other 400", "main;a 300", "main;a;c 200"});
  const auto frames = frames_of(svg);
  const std::map<std::string, std::uint64_t> expected = {{"all", 1000}, {"main", 600}, {"other", 400},
                                                         {"a", 500},    {"b", 100},    {"c", 200}};
  ASSERT_EQ(frames.size(), expected.size());
  for (const DrawnFrame& f : frames) {
    // This has to stop the test on an unknown name, since at() on the next line would throw for
    // it.
    ASSERT_TRUE(expected.contains(f.name)) << f.name;
    EXPECT_EQ(f.count, expected.at(f.name)) << f.name;
  }
  EXPECT_EQ(frames_attribute(svg, "data-total"), "1000");
  EXPECT_EQ(frames_attribute(svg, "data-width"), "1180") << "the default image width less padding";
  EXPECT_EQ(frames_attribute(svg, "data-count-name"), "samples");
  // Alphabetical, whatever the input order; callees start at their caller.
  EXPECT_EQ(row(frames, 1), (std::vector<std::string>{"main", "other"}));
  EXPECT_EQ(row(frames, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(find(frames, "a")->start, find(frames, "main")->start);
  // Siblings are laid end to end in name order: a covers 0 to 500, b 500 to 600, and other begins
  // where main ends, at 600.
  EXPECT_EQ(find(frames, "b")->start, 500u);
  EXPECT_EQ(find(frames, "other")->start, 600u);
  const DrawnFrame* a = find(frames, "a");
  const DrawnFrame* c = find(frames, "c");
  EXPECT_TRUE(c->start >= a->start && c->start + c->count <= a->start + a->count) << "a callee lies within its caller";
}

TEST(FlamegraphRender, NamesAreWrittenOnceHoweverManyFramesShowThem) {
  // Reversed, "shared" sits under each of 50 distinct callers.
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back("caller" + std::to_string(i) + ";shared_function_name 1");
  Options options;
  options.reverse_stack_order = true;
  // A minimum of zero keeps narrow frames, so the frame counts below depend on the stacks alone.
  options.min_width = 0;
  const std::string svg = render_ok(lines, options);
  const auto frames = frames_of(svg);
  // One "all", one merged shared_function_name and 50 callers make 52 frames.
  ASSERT_EQ(frames.size(), 52u);
  EXPECT_EQ(row(frames, 1), std::vector<std::string>{"shared_function_name"});
  EXPECT_EQ(row(frames, 2).size(), 50u);
  std::size_t written = 0;
  // Counts occurrences in the whole document, not only in the frame data, so a second copy in a
  // tooltip or label would be noticed too.
  for (std::size_t p = svg.find("shared_function_name"); p != std::string::npos;
       p = svg.find("shared_function_name", p + 1)) {
    ++written;
  }
  EXPECT_EQ(written, 1u);
}

// A reversed graph of deep stacks repeats each function under many callers:
// the document grows by a few bytes a frame, not by the names it shows.
TEST(FlamegraphRender, DocumentGrowsByAFewBytesAFrame) {
  std::vector<std::string> names;
  std::size_t name_bytes = 0;
  for (int i = 0; i < 100; ++i) {
    names.push_back("function_" + std::to_string(i) + " (some/package/module_" + std::to_string(i % 7) +
                    ".py:" + std::to_string(100 + i) + ")");
    name_bytes += names.back().size();
  }
  std::vector<std::string> lines;
  // A fixed starting value gives the same stacks on each run, which keeps the size limit below
  // repeatable. The unsigned multiplication wraps at 32 bits, which is well defined.
  std::uint32_t random = 1;
  for (int s = 0; s < 2000; ++s) {
    std::string line;
    for (int d = 0; d < 30; ++d) {
      random = random * 1103515245 + 12345;
      // The upper bits pick the name because the low bits of such a generator repeat after short
      // cycles.
      line += (d ? ";" : "") + names[(random >> 16) % names.size()];
    }
    lines.push_back(line + " " + std::to_string(1 + s % 5));
  }
  Options options;
  options.reverse_stack_order = true;
  options.min_width = 0;
  const std::string svg = render_ok(lines, options);
  const std::size_t frames = frames_of(svg).size();
  // There are only 100 function names plus "all", so this many frames guarantees heavy repetition;
  // with few frames the size limit would prove little.
  ASSERT_GT(frames, 20000u) << "most frames repeat a name";
  // A one-frame document stands for the part that does not depend on the input, such as styles and
  // script.
  const std::size_t fixed = render_ok({"x 1"}).size();
  // The allowance is each name once, 8 bytes of overhead for each of the 100 names, and 16 bytes a
  // frame. Writing names of some 40 bytes into each frame would exceed it at once.
  EXPECT_LT(svg.size(), fixed + name_bytes + 100 * 8 + frames * 16)
      << "label table plus at most 16 bytes a frame, for " << frames << " frames";
}

TEST(FlamegraphRender, NoSortKeepsInputOrderAndMergesOnlyNeighbours) {
  Options options;
  options.no_sort = true;
  options.inverted = true;
  // All four stacks begin with main, so it stays one frame, while a separates the last b from the
  // first two stacks. With sorting on, the three b stacks would become one frame.
  const auto frames = frames_of(render_ok({"main;b 1", "main;b;c 1", "main;a 1", "main;b 1"}, options));
  EXPECT_EQ(row(frames, 1), std::vector<std::string>{"main"});
  EXPECT_EQ(row(frames, 2), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(find(frames, "b")->count, 2u) << "the first b covers its two neighbouring stacks";
}

TEST(FlamegraphRender, ReversedAndInvertedLayoutsPutTheRightFrameAtTheRoot) {
  struct Case {
    bool reversed;
    bool inverted;
    const char* first_frame;
  };
  for (const Case c :
       {Case{false, false, "main"}, Case{false, true, "main"}, Case{true, false, "leaf"}, Case{true, true, "leaf"}}) {
    SCOPED_TRACE(::testing::Message() << "reversed=" << c.reversed << " inverted=" << c.inverted);
    Options options;
    options.reverse_stack_order = c.reversed;
    options.inverted = c.inverted;
    const std::string svg = render_ok({"main;work;leaf 10", "main;other 5"}, options);
    const auto frames = frames_of(svg);
    ASSERT_NE(find(frames, c.first_frame), nullptr);
    EXPECT_EQ(find(frames, c.first_frame)->depth, 1u);
    // Reversed, the stacks read leaf;work;main and other;main, so only the longer one reaches
    // depth 3 and main is there once. Inverting changes the drawing direction but not the depths.
    EXPECT_EQ(row(frames, 3), std::vector<std::string>{c.reversed ? "main" : "leaf"});
    EXPECT_EQ(frames_attribute(svg, "data-max-depth"), "3");
    // An icicle hangs from the top; a flame grows from the bottom.
    EXPECT_EQ(frames_attribute(svg, "data-inverted"), c.inverted ? "1" : "0");
  }
}

TEST(FlamegraphRender, FlameChartDrawsLinesAsColumnsInReverseOrder) {
  Options options;
  options.flame_chart = true;
  options.inverted = true;
  // Newest first, as timelines pass them.
  const std::string svg = render_ok({"a;z 1", "b;y 1", "a;x 1", "a;x 1", "c 1"}, options);
  const auto frames = frames_of(svg);
  // Columns, left to right: c, a;x, a;x, b;y, a;z. Neighbouring equal paths
  // continue one frame; the two runs of "a" stay apart.
  EXPECT_EQ(row(frames, 1), (std::vector<std::string>{"c", "a", "b", "a"}));
  // The c column has no callee and so adds nothing to this row, while the two a;x columns share a
  // single x.
  EXPECT_EQ(row(frames, 2), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(frames[2].count, 2u) << "a over the two a;x columns";
  EXPECT_EQ(frames_attribute(svg, "data-zoom"), "0") << "flame charts do not zoom by default";

  // Left unset, zooming depends on the kind of graph: off for a flame chart, on otherwise. An
  // explicit value wins over that default.
  options.zoom_on_click = true;
  EXPECT_EQ(frames_attribute(render_ok({"a 1"}, options), "data-zoom"), "1");
  EXPECT_EQ(frames_attribute(render_ok({"a 1"}), "data-zoom"), "1");
}

TEST(FlamegraphRender, FramesKeepTheirPlaceWhereNeighboursAreMissing) {
  // Sorted: a;tiny (left out), a;x, a;y; the flame chart's middle column has
  // no frame at depth 2.
  Options options;
  // The total is 200001 over 1180 px, so tiny is about 0.006 px wide and is dropped. Its one count
  // still takes up room: x starts at 1, not 0.
  options.min_width = 0.2;
  const auto pruned = frames_of(render_ok({"a;x 100000", "a;tiny 1", "a;y 100000"}, options));
  ASSERT_EQ(pruned.size(), 4u);
  EXPECT_EQ(find(pruned, "x")->start, 1u);
  EXPECT_EQ(find(pruned, "y")->start, 100001u);
  Options chart;
  chart.flame_chart = true;
  const auto columns = frames_of(render_ok({"a;x;deep 1", "a 1", "a;y 1"}, chart));
  // Columns run in reverse input order: a;y at 0, the bare a at 1, a;x;deep at 2. The gap under
  // the bare a must not pull x and deep left to 1.
  EXPECT_EQ(find(columns, "y")->start, 0u);
  EXPECT_EQ(find(columns, "x")->start, 2u);
  EXPECT_EQ(find(columns, "deep")->start, 2u);
}

TEST(FlamegraphRender, FunctionAttributesPutClassesOnNamedFrames) {
  Options options;
  // Each line is a frame name, a tab and then its attributes. The lines cover a name with
  // multi-byte characters and spaces, an extra attribute that is ignored, a line without a tab
  // that is skipped, and a class value full of markup characters.
  options.function_attributes =
      "\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
      "Waiting\tclass=waiting-frame\tstyle=ignored\n"
      "no tab here\n"
      "main\tclass=\"><oops\n";
  const auto frames =
      frames_of(render_ok({"main;\xE2\x9E\xA4 CPU \xE2\x9E\xA4 3", "main;Waiting 1", "Waiting 1"}, options));
  // Classes are collected in a list for each name because Waiting is drawn twice, once under main
  // and once at depth 1, and both frames must get the class.
  std::map<std::string, std::vector<std::string>> classes;
  for (const DrawnFrame& f : frames) classes[f.name].push_back(f.css_class);
  EXPECT_EQ(classes["\xE2\x9E\xA4 CPU \xE2\x9E\xA4"], std::vector<std::string>{"running-frame"});
  EXPECT_EQ(classes["Waiting"], (std::vector<std::string>{"waiting-frame", "waiting-frame"}));
  EXPECT_EQ(classes["main"], std::vector<std::string>{"\"><oops"}) << "kept whole, for the script to set";
  EXPECT_EQ(classes["all"], std::vector<std::string>{""});
}

TEST(FlamegraphRender, ColoursComeFromNamesUnlessTheyFollowWidth) {
  Options options;
  const std::string by_name = render_ok({"main;a 3", "other;a 1"}, options);
  EXPECT_EQ(frames_attribute(by_name, "data-colour-by-width"), "0");
  std::map<std::string, std::string> colours;
  for (const DrawnFrame& f : frames_of(by_name)) {
    // Seven characters is the length of a # followed by six hex digits.
    EXPECT_EQ(f.colour.size(), 7u) << f.name;
    // The name a is drawn under both main and other, which is what puts this check to work.
    EXPECT_TRUE(!colours.contains(f.name) || colours[f.name] == f.colour) << "one name, one colour";
    colours[f.name] = f.colour;
  }
  EXPECT_NE(colours["main"], colours["other"]);
  options.colour_by_width = true;
  const std::string by_width = render_ok({"main;a 3", "other;a 1"}, options);
  EXPECT_EQ(frames_attribute(by_width, "data-colour-by-width"), "1");
  for (const DrawnFrame& f : frames_of(by_width)) EXPECT_EQ(f.colour, "") << "the script colours by share";
}

TEST(FlamegraphRender, MinimumWidthDropsNarrowFramesAndTheirDepth) {
  const std::vector<std::string> lines = {"big 100000", "tiny;deeper;deepest 1"};
  Options options;
  options.min_width = 0.2;  // tiny is 0.0118 px wide
  const std::string pruned = render_ok(lines, options);
  // Only "all" and big remain: dropping tiny takes its callees with it, as they can be no wider
  // than their caller.
  EXPECT_EQ(frames_of(pruned).size(), 2u);
  EXPECT_EQ(find(frames_of(pruned), "tiny"), nullptr);
  options.min_width = 0;
  const std::string full = render_ok(lines, options);
  EXPECT_EQ(frames_of(full).size(), 5u);
  // The image is only as tall as what is drawn.
  const auto height = [](const std::string& svg) { return std::stod(svg.substr(svg.find("height=\"") + 8)); };
  // Without pruning the deepest frame is at depth 3, with it at depth 1, so two rows of 16 px
  // disappear.
  EXPECT_EQ(height(full) - height(pruned), 2 * 16);
}

TEST(FlamegraphRender, ByteCountsAreShownAsMibButKeptRaw) {
  Options options;
  options.counts_are_bytes = true;
  // Each count is 50 * 1048576, that is 50 MiB. The frame data must still hold the byte count,
  // since dividing is left to display.
  const std::string svg = render_ok({"main;alloc 52428800", "main;small 52428800"}, options);
  const std::vector<DrawnFrame> frames = frames_of(svg);
  const DrawnFrame* alloc = find(frames, "alloc");
  ASSERT_TRUE(alloc);
  EXPECT_EQ(alloc->count, 52428800u);
  EXPECT_EQ(frames_attribute(svg, "data-bytes"), "1");
  EXPECT_EQ(frames_attribute(svg, "data-count-name"), "");
}

// Parses the document with Python's XML parser in a child process. Where python3 cannot be run the
// result is true and why says so, so the tests pass there without this check.
bool xml_parses(const std::string& svg, std::string& why) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) {
    why = "no python3";
    return true;
  }
  // mkstemp overwrites the six X characters with the name it chose, so this has to be a writable
  // array and not a string literal.
  char path[] = "/tmp/flamegraph_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // mkstemp has already created the file; the descriptor is not needed because the stream below
  // opens it again by name.
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it. Binary mode keeps the bytes as rendered.
  std::ofstream(path, std::ios::binary) << svg;
  const std::string cmd = std::string(python) +
                          " -c 'import xml.dom.minidom,sys; xml.dom.minidom.parse(sys.argv[1])' " + path +
                          " 2>/dev/null";
  // An exception in the parser ends Python with a nonzero status, so zero means that the document
  // was well formed.
  const int rc = std::system(cmd.c_str());
  std::remove(path);
  return rc == 0;
}

TEST(FlamegraphRender, EscapesMarkupAndRepairsBadTextSoTheDocumentParses) {
  Options options;
  options.title = "peak <&> \"usage\"";
  options.subtitle = "a & b";
  options.font_type = "Bad\"Font<";
  const std::string weird = "f<x>&\"y\"'z'";
  // After C++ unescaping this name holds double quotes, a backslash followed by t, and a real tab,
  // each of which must come back unchanged.
  const std::string quoted = "print(\"a\\tb\") \t# tab";
  const std::string svg =
      render_ok({"main;" + weird + " 5", "bad\xFF\xFE utf8;ctl\x01 1", "a]]>b 1", quoted + " 1"}, options);
  std::string why;
  EXPECT_TRUE(xml_parses(svg, why)) << svg.substr(0, 4000);
  const auto frames = frames_of(svg);
  ASSERT_NE(find(frames, weird), nullptr);
  // Names sit in a CDATA section, so markup characters stay as they are and only the double quotes
  // get a backslash.
  EXPECT_NE(svg.find("f<x>&\\\"y\\\"'z'"), std::string::npos) << "names stay readable in the file";
  EXPECT_NE(find(frames, "a]]>b"), nullptr) << "a name cannot end the data's CDATA section";
  EXPECT_NE(find(frames, quoted), nullptr);
  EXPECT_NE(find(frames, "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8"), nullptr) << "invalid bytes become U+FFFD";
  EXPECT_NE(find(frames, "ctl\xEF\xBF\xBD"), nullptr) << "a control character becomes U+FFFD";
  // The title is ordinary element text, so unlike the frame names it is escaped with XML entities.
  EXPECT_NE(svg.find("<text id=\"title\" x=\"600\" y=\"24\">peak &lt;&amp;&gt; &quot;usage&quot;</text>"),
            std::string::npos);
  // The ending is 13 characters long: two closing tags of 6 and a newline.
  EXPECT_EQ(svg.substr(svg.size() - 13), "</svg></svg>\n");
}

TEST(FlamegraphRender, ControlsAndSettingsReachTheDocument) {
  Options options;
  options.font_type = "monospace";
  options.background = Rgb{252, 252, 252};
  options.title = "";
  const std::string svg = render_ok({"a 1"}, options);
  EXPECT_NE(svg.find("font-family:monospace;"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"rgb(252,252,252)\""), std::string::npos);
  EXPECT_EQ(svg.find("id=\"title\""), std::string::npos) << "no title element for an empty title";
  for (const char* id : {"id=\"unzoom\"", "id=\"search\"", "id=\"details\"", "id=\"matched\"", "id=\"frames\""}) {
    EXPECT_NE(svg.find(id), std::string::npos) << id;
  }
  // A family name with spaces is written in quotes, while the single word above is not.
  options.font_type = "DejaVu Sans Mono";
  EXPECT_NE(render_ok({"a 1"}, options).find("font-family:\"DejaVu Sans Mono\";"), std::string::npos);
}

TEST(FlamegraphRender, SkipsMalformedLinesAndFailsWithoutAnyCount) {
  // Only the sixth line counts: its number follows the last space, so the name before it may
  // contain one, and the carriage return is dropped. The others have no number, trailing letters,
  // a minus sign, or 2^64, which is one more than 64 bits can hold.
  const std::vector<std::string> good_and_bad = {
      "", "no-count", "a;b 12x", "a;b -3", "a;b 18446744073709551616", "with space;frame 7\r", "  "};
  const auto frames = frames_of(render_ok(good_and_bad));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].name, "frame");
  // The first frame is "all", so its 7 shows that none of the rejected lines added to the total.
  EXPECT_EQ(frames[0].count, 7u);

  // No lines at all and lines without a valid count end in the same error. This calls render
  // directly because render_ok would report the expected error as a failure.
  for (const std::vector<std::string>& lines : {std::vector<std::string>{}, std::vector<std::string>{"x", "y z"}}) {
    const auto svg = render(lines, Options{});
    ASSERT_FALSE(svg.ok());
    EXPECT_EQ(svg.error().message, "No stack counts found");
  }
}

TEST(FlamegraphRender, ZeroCountsDrawNothingButStillGiveADocument) {
  // Zero is a valid count, so unlike input without counts this renders successfully, though not
  // even "all" is drawn.
  const std::string svg = render_ok({"a;b 0", "c 0"});
  EXPECT_TRUE(frames_of(svg).empty());
  std::string why;
  EXPECT_TRUE(xml_parses(svg, why));
}

}  // namespace
}  // namespace vantelo::memtrack::flamegraph
