#include <gtest/gtest.h>

#include <string>

#include "vantelo/util/utf8.h"

namespace vantelo::util {
namespace {

TEST(Utf8, ValidatorRejectsWhatIsNotStrictUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain and multi-byte", "plain ➤ ⧗ ▪ 𝄞", true},
      {"empty", "", true},
      {"overlong \"/\"", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"cut short", "\xe2\x9e", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"stray continuation byte", "a\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf8, LossyTextReplacesEachInvalidByte) {
  EXPECT_EQ(lossy_utf8("lib\xff\xfe.so ➤"), "lib\xEF\xBF\xBD\xEF\xBF\xBD.so ➤");
  EXPECT_EQ(lossy_utf8("cut \xe2\x9e"), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantelo::util
