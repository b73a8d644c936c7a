/*
 * Checks tar writing and reading separately. Headers from gnu_header are compared field by field
 * at their fixed offsets, and archive_path is run over names to normalise or refuse. Crafted
 * streams are then walked with Reader, where next() gives an entry, an empty value at the end, or
 * an error for damaged input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "report_archive_test_util.h"
#include "tar.h"

namespace vantelo::report_archive::tar {
namespace {

// The length is explicit, so zero bytes inside the field are kept and compared too.
std::string field(const Header& h, std::size_t at, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(h.data()) + at, len);
}

TEST(Tar, GnuHeaderLayout) {
  HeaderFields f;
  f.name = "performance/thread-1.svg";
  f.size = 1234;
  f.mtime = 1700000000;
  auto h = gnu_header(f);
  ASSERT_TRUE(h.ok()) << h.error().message;
  // The name has 24 characters, and the 25th byte is its terminator. Expected strings are built
  // with a length because a plain literal would stop at the first zero byte.
  EXPECT_EQ(field(*h, 0, 25), std::string("performance/thread-1.svg\0", 25));
  EXPECT_EQ(field(*h, 124, 12), std::string("00000002322\0", 12));  // 1234 in octal
  EXPECT_EQ(field(*h, 136, 12), std::string("14524770400\0", 12));  // 1700000000 in octal
  EXPECT_EQ(field(*h, 257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ((*h)[156], 0) << "type byte";
  // Mode, owner ids, link name, user and group names stay zero.
  for (auto [at, len] : {std::pair{100, 24}, std::pair{157, 100}, std::pair{265, 64}}) {
    EXPECT_EQ(field(*h, at, len), std::string(len, '\0')) << "field at " << at;
  }
  // Checksum: sum of all bytes with the checksum field counted as spaces.
  unsigned sum = 0;
  // The eight checksum bytes count as 32 each, adding 256 whatever they hold, so the sum does not
  // depend on itself.
  for (std::size_t i = 0; i < BLOCK; ++i) sum += (i >= 148 && i < 156) ? ' ' : (*h)[i];
  EXPECT_EQ(std::stoul(field(*h, 148, 6), nullptr, 8), sum);
}

TEST(Tar, LargeNumbersUseBase256) {
  HeaderFields f;
  f.name = "big";
  f.mtime = UINT64_MAX;  // the clamp of the modification time
  f.size = 8ull << 30;   // 8 GiB: the first size without an octal form
  auto h = gnu_header(f);
  ASSERT_TRUE(h.ok());
  // Eleven octal digits reach 2^33 - 1, and 8 GiB is 2^33. The set high bit marks a big-endian
  // binary number instead, whose low eight bytes start at offset 128; there 2^33 is a 2 followed
  // by four zero bytes.
  EXPECT_EQ((*h)[124], 0x80);
  EXPECT_EQ(field(*h, 128, 8), std::string("\0\0\0\x02\0\0\0\0", 8));
  EXPECT_EQ((*h)[136], 0x80);
  EXPECT_EQ(field(*h, 140, 8), std::string(8, '\xff'));
  // The reader decodes the size and notices there is no data for it.
  std::vector<std::uint8_t> stream(h->begin(), h->end());
  auto e = Reader(stream).next();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "truncated tar archive: entry data runs past the end");
}

TEST(Tar, ArchivePaths) {
  // Empty and "." components are dropped, and a name with nothing left is refused. Any ".." is
  // refused, even in "a/..", which would stay inside. The longest accepted name is 100 characters,
  // the width of the header's name field.
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"index.html", "index.html"},
      {"performance/thread-1.svg", "performance/thread-1.svg"},
      {"./a//b/./c", "a/b/c"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), ""},
      {"/etc/passwd", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/..", ""},
      {"", ""},
      {"./", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto r = archive_path(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r.ok()) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(Tar, ReaderWalksEntriesAndStopsAtTheEndMarker) {
  // The 512-byte entry fills its block exactly and needs no padding, so the next header follows at
  // once. The symlink is returned with its target as stored, leaving any judgement of it to the
  // caller.
  auto stream = testing::craft_tar({
      {"a.txt", "hello"},
      {"dir/b.bin", std::string(512, 'b')},
      {"link", "", TYPE_SYMLINK, "/etc/passwd"},
      {"empty", ""},
  });
  stream.resize(stream.size() + 4096, 0xee);  // junk after the end marker is never read
  Reader reader(stream);
  std::vector<std::tuple<std::string, char, std::string, std::size_t>> seen;
  for (;;) {
    auto e = reader.next();
    ASSERT_TRUE(e.ok()) << e.error().message;
    // Success with an empty value is the end of the archive, distinct from an error, which the
    // assertion above catches.
    if (!*e) break;
    seen.emplace_back((*e)->path, (*e)->type, (*e)->link_name, (*e)->data.size());
  }
  using T = std::tuple<std::string, char, std::string, std::size_t>;
  EXPECT_EQ(seen, (std::vector<T>{{"a.txt", '\0', "", 5},
                                  {"dir/b.bin", '\0', "", 512},
                                  {"link", '2', "/etc/passwd", 0},
                                  {"empty", '\0', "", 0}}));
}

TEST(Tar, ReaderAppliesGnuLongNames) {
  std::string long_name = std::string(150, 'n') + "/file";
  // The long-name record is not returned as an entry. Its data, without the closing zero byte,
  // replaces the path of the entry after it, so the first next() already yields "x" under the
  // 155-character name.
  auto stream = testing::craft_tar({{"././@LongLink", long_name + '\0', TYPE_GNU_LONG_NAME}, {"truncated", "x"}});
  Reader reader(stream);
  auto e = reader.next();
  ASSERT_TRUE(e.ok() && *e);
  EXPECT_EQ((*e)->path, long_name);
  EXPECT_EQ(std::string((*e)->data.begin(), (*e)->data.end()), "x");
}

TEST(Tar, ReaderErrors) {
  auto good = testing::craft_tar({{"a.txt", "hello"}});
  auto bad_checksum = good;
  // Changing one name byte shifts the sum by one while the stored checksum stays.
  bad_checksum[0] ^= 1;
  auto partial_header = std::vector<std::uint8_t>(good.begin(), good.begin() + 100);
  // 514 bytes are the 512-byte header and two of the five data bytes.
  auto cut_data = std::vector<std::uint8_t>(good.begin(), good.begin() + 514);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    const char* error;
  } cases[] = {
      {"bad checksum", bad_checksum, "invalid tar header checksum"},
      {"partial header", partial_header, "truncated tar archive: partial header"},
      {"data cut", cut_data, "truncated tar archive: entry data runs past the end"},
  };
  for (const auto& c : cases) {
    auto e = Reader(c.stream).next();
    ASSERT_FALSE(e.ok()) << c.what;
    EXPECT_EQ(e.error().message, c.error) << c.what;
  }
  // No end marker, but the stream stops on a block boundary: a clean end.
  auto unterminated = std::vector<std::uint8_t>(good.begin(), good.begin() + 1024);
  Reader reader(unterminated);
  ASSERT_TRUE(reader.next().ok());
  auto end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace vantelo::report_archive::tar
