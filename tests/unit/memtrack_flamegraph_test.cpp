#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph.h"

namespace vantelo::memtrack::flamegraph {
namespace {

// One drawn frame, read back from the SVG.
struct DrawnFrame {
  std::string name;  // the <title> up to its trailing " (...)"
  std::string title;
  std::string css_class;
  double x = 0, y = 0, width = 0;
  std::uint64_t count = 0;
  std::string text;
};

std::string unescape(std::string s) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  }
  return s;
}

// The text between `open` and the next `close` after `from`, or "".
std::string between(std::string_view text, std::string_view open, std::string_view close, std::size_t from = 0) {
  const std::size_t start = text.find(open, from);
  if (start == std::string_view::npos) return "";
  const std::size_t end = text.find(close, start + open.size());
  return std::string(text.substr(start + open.size(), end - start - open.size()));
}

// Frames are one <g> per line inside <svg id="frames">.
std::vector<DrawnFrame> frames_of(const std::string& svg) {
  std::vector<DrawnFrame> out;
  const std::size_t area = svg.find("<svg id=\"frames\"");
  for (std::size_t p = svg.find("<g ", area); p != std::string::npos; p = svg.find("<g ", p + 1)) {
    const std::string_view g(svg.data() + p, svg.find("</g>", p) - p);
    const std::string_view head = g.substr(0, g.find('>'));
    const std::string_view rect = g.substr(g.find("<rect"));
    DrawnFrame f;
    f.css_class = unescape(between(head, "class=\"", "\""));
    f.count = std::stoull(between(head, "data-w=\"", "\""));
    f.title = unescape(between(g, "<title>", "</title>"));
    f.name = f.title.substr(0, f.title.rfind(" ("));
    f.x = std::stod(between(rect, " x=\"", "\""));
    f.y = std::stod(between(rect, " y=\"", "\""));
    f.width = std::stod(between(rect, " width=\"", "\""));
    // A frame too narrow for any text has no text element.
    const std::size_t text = g.find("<text");
    f.text = text == std::string_view::npos ? "" : unescape(between(g.substr(text), ">", "</text>"));
    out.push_back(f);
  }
  return out;
}

std::string render_ok(const std::vector<std::string>& lines, const Options& options = {}) {
  auto svg = render(lines, options);
  EXPECT_TRUE(svg.ok()) << (svg.ok() ? "" : svg.error().message);
  return svg.ok() ? *svg : std::string();
}

const DrawnFrame* find(const std::vector<DrawnFrame>& frames, const std::string& name) {
  for (const DrawnFrame& f : frames) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Frames at one level, left to right, as names.
std::vector<std::string> row(const std::vector<DrawnFrame>& frames, double y) {
  std::vector<const DrawnFrame*> at;
  for (const DrawnFrame& f : frames) {
    if (f.y == y) at.push_back(&f);
  }
  std::sort(at.begin(), at.end(), [](auto* a, auto* b) { return a->x < b->x; });
  std::vector<std::string> names;
  for (auto* f : at) names.push_back(f->name);
  return names;
}

constexpr double FRAME_AREA_WIDTH = 1180;  // default image width less padding

TEST(FlamegraphRender, MergesPrefixesSortsByNameAndSizesFramesByCount) {
  const std::string svg = render_ok({"main;b 100", "other 400", "main;a 300", "main;a;c 200"});
  const auto frames = frames_of(svg);
  const std::map<std::string, std::uint64_t> expected = {{"all", 1000}, {"main", 600}, {"other", 400},
                                                         {"a", 500},    {"b", 100},    {"c", 200}};
  ASSERT_EQ(frames.size(), expected.size());
  for (const DrawnFrame& f : frames) {
    ASSERT_TRUE(expected.contains(f.name)) << f.name;
    EXPECT_EQ(f.count, expected.at(f.name)) << f.name;
    EXPECT_NEAR(f.width, FRAME_AREA_WIDTH * static_cast<double>(f.count) / 1000, 0.006) << f.name;
  }
  EXPECT_EQ(find(frames, "main")->title, "main (600 samples, 60%)");
  // Alphabetical, whatever the input order; callees start at their caller.
  EXPECT_LT(find(frames, "main")->x, find(frames, "other")->x);
  EXPECT_LT(find(frames, "a")->x, find(frames, "b")->x);
  EXPECT_EQ(find(frames, "a")->x, find(frames, "main")->x);
  const DrawnFrame* a = find(frames, "a");
  const DrawnFrame* c = find(frames, "c");
  EXPECT_TRUE(c->x >= a->x && c->x + c->width <= a->x + a->width + 0.01) << "a callee lies within its caller";
}

TEST(FlamegraphRender, NoSortKeepsInputOrderAndMergesOnlyNeighbours) {
  Options options;
  options.no_sort = true;
  options.inverted = true;
  const auto frames = frames_of(render_ok({"main;b 1", "main;b;c 1", "main;a 1", "main;b 1"}, options));
  EXPECT_EQ(row(frames, 16), std::vector<std::string>{"main"});
  EXPECT_EQ(row(frames, 32), (std::vector<std::string>{"b", "a", "b"}));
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
    SCOPED_TRACE(testing::Message() << "reversed=" << c.reversed << " inverted=" << c.inverted);
    Options options;
    options.reverse_stack_order = c.reversed;
    options.inverted = c.inverted;
    const auto frames = frames_of(render_ok({"main;work;leaf 10", "main;other 5"}, options));
    const DrawnFrame* all = find(frames, "all");
    const DrawnFrame* first = find(frames, c.first_frame);
    ASSERT_TRUE(all && first);
    EXPECT_EQ(std::abs(first->y - all->y), 16) << "one frame height from the root";
    // An icicle hangs from the top; a flame grows from the bottom.
    EXPECT_EQ(first->y > all->y, c.inverted);
    const double deepest = c.inverted ? 0 : 1e9;
    double edge = deepest;
    for (const DrawnFrame& f : frames) edge = c.inverted ? std::max(edge, f.y) : std::min(edge, f.y);
    EXPECT_EQ(row(frames, edge), std::vector<std::string>{c.reversed ? "main" : "leaf"});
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
  EXPECT_EQ(row(frames, 16), (std::vector<std::string>{"c", "a", "b", "a"}));
  EXPECT_EQ(row(frames, 32), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(frames_of(svg)[2].count, 2u) << "a over the two a;x columns";
  EXPECT_NE(svg.find("data-zoom=\"0\""), std::string::npos) << "flame charts do not zoom by default";

  options.zoom_on_click = true;
  EXPECT_NE(render_ok({"a 1"}, options).find("data-zoom=\"1\""), std::string::npos);
  EXPECT_NE(render_ok({"a 1"}).find("data-zoom=\"1\""), std::string::npos);
}

TEST(FlamegraphRender, FunctionAttributesPutClassesOnNamedFrames) {
  Options options;
  options.function_attributes =
      "\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
      "Waiting\tclass=waiting-frame\tstyle=ignored\n"
      "no tab here\n"
      "main\tclass=\"><oops\n";
  const auto frames =
      frames_of(render_ok({"main;\xE2\x9E\xA4 CPU \xE2\x9E\xA4 3", "main;Waiting 1", "Waiting 1"}, options));
  std::map<std::string, std::vector<std::string>> classes;
  for (const DrawnFrame& f : frames) classes[f.name].push_back(f.css_class);
  EXPECT_EQ(classes["\xE2\x9E\xA4 CPU \xE2\x9E\xA4"], std::vector<std::string>{"running-frame"});
  EXPECT_EQ(classes["Waiting"], (std::vector<std::string>{"waiting-frame", "waiting-frame"}));
  EXPECT_EQ(classes["main"], std::vector<std::string>{"\"><oops"}) << "escaped into the attribute";
  EXPECT_EQ(classes["all"], std::vector<std::string>{""});
}

TEST(FlamegraphRender, MinimumWidthDropsNarrowFramesAndTheirDepth) {
  const std::vector<std::string> lines = {"big 100000", "tiny;deeper;deepest 1"};
  Options options;
  options.min_width = 0.2;  // tiny is 0.0118 px wide
  const std::string pruned = render_ok(lines, options);
  EXPECT_EQ(frames_of(pruned).size(), 2u);
  EXPECT_EQ(find(frames_of(pruned), "tiny"), nullptr);
  options.min_width = 0;
  const std::string full = render_ok(lines, options);
  EXPECT_EQ(frames_of(full).size(), 5u);
  // The image is only as tall as what is drawn.
  const auto height = [](const std::string& svg) { return std::stod(svg.substr(svg.find("height=\"") + 8)); };
  EXPECT_EQ(height(full) - height(pruned), 2 * 16);
}

TEST(FlamegraphRender, CountFormatterChangesOnlyTheDisplayedCount) {
  Options options;
  options.count_name = "MiB";
  options.format_count = format_mib;
  const auto frames = frames_of(render_ok({"main;alloc 52428800", "main;small 52428800"}, options));
  const DrawnFrame* alloc = find(frames, "alloc");
  ASSERT_TRUE(alloc);
  EXPECT_EQ(alloc->title, "alloc (50.0 MiB, 50%)");
  EXPECT_EQ(alloc->count, 52428800u) << "the raw count stays in data-w";
  EXPECT_EQ(format_mib(0), "0.0 MiB");
  EXPECT_EQ(format_mib(1572864), "1.5 MiB");
}

TEST(FlamegraphRender, TextIsCutToFitItsFrame) {
  Options options;
  options.font_size = 10;
  options.font_width = 1;  // 10 px per character; 6 px padding
  const std::string long_name(200, 'n');
  const std::vector<std::string> lines = {"short;" + long_name + " 50", "short 30", "x 9920"};
  // At the default width "short" is 9.4 px: not even "s.." fits.
  EXPECT_EQ(find(frames_of(render_ok(lines, options)), "short")->text, "");
  options.image_width = 20 + 10000;  // 1 px per count
  const auto wide = frames_of(render_ok(lines, options));
  EXPECT_EQ(find(wide, "short")->text, "short") << "80 px: 7 characters";
  EXPECT_EQ(find(wide, long_name)->text, "nn..") << "50 px: 4 characters";
  EXPECT_EQ(find(wide, "x")->text, "x");
}

TEST(FlamegraphRender, CutsMultiByteNamesOnCharacterBoundaries) {
  Options options;
  options.font_size = 10;
  options.font_width = 1;
  options.image_width = 20 + 60;
  // 56 px: 5 characters fit, so 3 characters and "..".
  std::string name;
  for (int i = 0; i < 8; ++i) name += "\xC3\xA9";  // e acute
  const auto frames = frames_of(render_ok({name + " 56", "pad 4"}, options));
  EXPECT_EQ(find(frames, name)->text, "\xC3\xA9\xC3\xA9\xC3\xA9..");
}

bool xml_parses(const std::string& svg, std::string& why) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) {
    why = "no python3";
    return true;
  }
  char path[] = "/tmp/flamegraph_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  std::ofstream(path, std::ios::binary) << svg;
  const std::string cmd = std::string(python) +
                          " -c 'import xml.dom.minidom,sys; xml.dom.minidom.parse(sys.argv[1])' " + path +
                          " 2>/dev/null";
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
  const std::string svg = render_ok({"main;" + weird + " 5", "bad\xFF\xFE utf8;ctl\x01 1", "a]]>b 1"}, options);
  std::string why;
  EXPECT_TRUE(xml_parses(svg, why)) << svg.substr(0, 4000);
  const auto frames = frames_of(svg);
  ASSERT_NE(find(frames, weird), nullptr);
  EXPECT_EQ(find(frames, weird)->text, weird);
  EXPECT_NE(find(frames, "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8"), nullptr) << "invalid bytes become U+FFFD";
  EXPECT_NE(find(frames, "ctl\xEF\xBF\xBD"), nullptr) << "a control character becomes U+FFFD";
  EXPECT_NE(svg.find("<text id=\"title\" x=\"600\" y=\"24\">peak &lt;&amp;&gt; &quot;usage&quot;</text>"),
            std::string::npos);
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
  options.font_type = "DejaVu Sans Mono";
  EXPECT_NE(render_ok({"a 1"}, options).find("font-family:\"DejaVu Sans Mono\";"), std::string::npos);
}

TEST(FlamegraphRender, SkipsMalformedLinesAndFailsWithoutAnyCount) {
  const std::vector<std::string> good_and_bad = {
      "", "no-count", "a;b 12x", "a;b -3", "a;b 18446744073709551616", "with space;frame 7\r", "  "};
  const auto frames = frames_of(render_ok(good_and_bad));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].name, "frame");
  EXPECT_EQ(frames[0].count, 7u);

  for (const std::vector<std::string>& lines : {std::vector<std::string>{}, std::vector<std::string>{"x", "y z"}}) {
    const auto svg = render(lines, Options{});
    ASSERT_FALSE(svg.ok());
    EXPECT_EQ(svg.error().message, "No stack counts found");
  }
}

TEST(FlamegraphRender, ZeroCountsDrawNothingButStillGiveADocument) {
  const std::string svg = render_ok({"a;b 0", "c 0"});
  EXPECT_TRUE(frames_of(svg).empty());
  std::string why;
  EXPECT_TRUE(xml_parses(svg, why));
}

}  // namespace
}  // namespace vantelo::memtrack::flamegraph
