#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph.h"
#include "memtrack/src/flamegraph/postprocess.h"

namespace vantelo::memtrack {
namespace {

// The masks as the call-stack text writer produces them.
const std::string SPACE = "\xE1\x8B\xA4";      // U+12E4
const std::string SEMICOLON = "\xEF\xBC\x9B";  // U+FF1B
const std::string SOURCE = "\xE2\xA0\x80";     // U+2800
const std::string NBSP = "\xC2\xA0";

TEST(FlamegraphPostprocess, UnmasksSourceTextAndLeavesEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
    int line;
  };
  const Case cases[] = {
      {"", "", __LINE__},
      {"plain <text> & ascii", "plain <text> & ascii", __LINE__},
      {SOURCE + SPACE + SPACE + "x" + SEMICOLON + SPACE + "y", NBSP + NBSP + "x;" + NBSP + "y", __LINE__},
      {SEMICOLON + SEMICOLON, ";;", __LINE__},
      {"a" + SOURCE + SOURCE + "b", "ab", __LINE__},
      // Neighbours of the marks, with the same lead bytes, stay as they are:
      // U+27F2, U+27A4, U+12E5, U+FF1A and U+FFFD.
      {"\xE2\x9F\xB2 \xE2\x9E\xA4 \xE1\x8B\xA5 \xEF\xBC\x9A \xEF\xBF\xBD",
       "\xE2\x9F\xB2 \xE2\x9E\xA4 \xE1\x8B\xA5 \xEF\xBC\x9A \xEF\xBF\xBD", __LINE__},
      // A lead byte at the very end, or a cut-off mark, is copied unchanged.
      {"x\xE1", "x\xE1", __LINE__},
      {"x\xEF\xBC", "x\xEF\xBC", __LINE__},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unmask_source_text(c.in), c.out) << "case at line " << c.line;
  }
}

TEST(FlamegraphPostprocess, InsertsEscapedSubtitleAtEveryPlaceholder) {
  const std::string svg =
      "<a>" + std::string(SUBTITLE_PLACEHOLDER) + "</a><b>" + std::string(SUBTITLE_PLACEHOLDER) + "</b>__ORV-SUBTITLE";
  EXPECT_EQ(insert_subtitle(svg, "\xE2\x9F\xB2 order & <meaning> \xE2\x9F\xB2"),
            "<a>\xE2\x9F\xB2 order &amp; &lt;meaning&gt; \xE2\x9F\xB2</a><b>\xE2\x9F\xB2 order &amp; &lt;meaning&gt; "
            "\xE2\x9F\xB2</b>__ORV-SUBTITLE");
  EXPECT_EQ(insert_subtitle("no placeholder", "x"), "no placeholder");
}

TEST(FlamegraphPostprocess, RejectsInvalidUtf8AndAppliesBothRewrites) {
  EXPECT_FALSE(postprocess_flamegraph_svg("ok\xC3(", std::nullopt).ok());
  EXPECT_FALSE(postprocess_flamegraph_svg("\xED\xA0\x80", std::nullopt).ok()) << "a surrogate";
  EXPECT_FALSE(postprocess_flamegraph_svg("\xC0\xAF", std::nullopt).ok()) << "an overlong form";

  const std::string svg = std::string(SUBTITLE_PLACEHOLDER) + "|" + SEMICOLON;
  EXPECT_EQ(*postprocess_flamegraph_svg(svg, std::string("sub")), "sub|;");
  EXPECT_EQ(*postprocess_flamegraph_svg(svg, std::nullopt), std::string(SUBTITLE_PLACEHOLDER) + "|;")
      << "without a subtitle the placeholder is left alone";
}

// A source line "a; b" indented by two spaces, rendered and post-processed
// the way the memory report does it.
TEST(FlamegraphPostprocess, RenderedSourceLineShowsSemicolonAndNoBreakSpaces) {
  const std::string location = "app.py:3 (work)";
  const std::string source = SOURCE + SPACE + SPACE + "a" + SEMICOLON + SPACE + "b";
  flamegraph::Options options;
  options.subtitle = std::string(SUBTITLE_PLACEHOLDER);
  options.inverted = true;
  const std::vector<std::string> lines = {"main.py:1 (<module>);" + location + ";" + source + " 100"};
  auto svg = flamegraph::render(lines, options);
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(svg->find(location + ";"), std::string::npos) << "the location and the source line are two frames";
  auto done = postprocess_flamegraph_svg(*svg, std::string("order has no meaning"));
  ASSERT_TRUE(done.ok());
  const std::string shown = NBSP + NBSP + "a;" + NBSP + "b";
  EXPECT_NE(done->find("<title>" + shown + " (100 samples, 100%)</title>"), std::string::npos);
  EXPECT_NE(done->find(">" + shown + "</text>"), std::string::npos);
  EXPECT_NE(done->find(">order has no meaning</text>"), std::string::npos);
  for (const std::string& gone : {SOURCE, SPACE, SEMICOLON, std::string(SUBTITLE_PLACEHOLDER)}) {
    EXPECT_EQ(done->find(gone), std::string::npos);
  }
}

}  // namespace
}  // namespace vantelo::memtrack
