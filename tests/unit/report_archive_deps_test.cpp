/*
 * Checks that the zstd and sodium accessors yield loaded libraries, and that loading by an
 * explicit name reports a missing file or a missing symbol as an error naming the library.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/deps.h"

namespace vantelo::report_archive::deps {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Deps, LibrariesLoadOnce) {
  auto z1 = zstd(), z2 = zstd();
  ASSERT_TRUE(z1.ok()) << z1.error().message;
  EXPECT_EQ(*z1, *z2);
  auto s = sodium();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_NE((*s)->aead_encrypt, nullptr);
}

TEST(Deps, MissingLibraryOrSymbolIsAClearError) {
  auto missing = load_zstd("libvantelo-absent.so.1");
  ASSERT_FALSE(missing.ok());
  // The wording after the colon is left open.
  EXPECT_TRUE(starts_with(missing.error().message, "could not load libvantelo-absent.so.1: "))
      << missing.error().message;
  // A library that loads but lacks the functions: zstd has no sodium_init.
  auto wrong = load_sodium(ZSTD_LIBRARY);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(starts_with(wrong.error().message, "could not load libzstd.so.1: ")) << wrong.error().message;
  EXPECT_NE(wrong.error().message.find("sodium_init"), std::string::npos) << wrong.error().message;
}

}  // namespace
}  // namespace vantelo::report_archive::deps
