#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph.h"
#include "memtrack/src/flamegraph/get_flamegraph.h"
#include "memtrack/src/flamegraph/postprocess.h"
#include "tests/unit/flamegraph_test_util.h"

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

// A source line "a; b" indented by two spaces, rendered the way the memory
// report does it: unmasked in the one rendering pass, subtitle included.
TEST(FlamegraphPostprocess, RenderedSourceLineShowsSemicolonAndNoBreakSpaces) {
  const std::string location = "app.py:3 (work)";
  const std::string source = SOURCE + SPACE + SPACE + "a" + SEMICOLON + SPACE + "b";
  flamegraph::Options options;
  options.inverted = true;
  const std::vector<std::string> lines = {"main.py:1 (<module>);" + location + ";" + source + " 100"};
  auto svg = get_flamegraph_with_options(lines, true, options, std::string("order & <meaning>"));
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(svg->find(location + ";"), std::string::npos) << "the location and the source line are two frames";
  const std::string shown = NBSP + NBSP + "a;" + NBSP + "b";
  const auto frames = testing::read_frames(*svg);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].name, shown) << "the script cuts and searches the text as shown";
  EXPECT_EQ(frames[3].count, 100u);
  EXPECT_NE(svg->find(">order &amp; &lt;meaning&gt;</text>"), std::string::npos);
  for (const std::string& gone : {SOURCE, SPACE, SEMICOLON}) EXPECT_EQ(svg->find(gone), std::string::npos);

  // Without post-processing the masks are drawn as they are, and no subtitle.
  auto raw = get_flamegraph_with_options(lines, false, options, std::string("order"));
  ASSERT_TRUE(raw.ok());
  EXPECT_NE(raw->find(SEMICOLON), std::string::npos);
  EXPECT_EQ(raw->find(">order</text>"), std::string::npos);
}

}  // namespace
}  // namespace vantelo::memtrack
