// The command-line unpacker, run as a user would run it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "report_archive_test_util.h"

namespace vantelo::report_archive {
namespace {

using testing::make_key;
using testing::read_file;
using testing::ScratchDir;
namespace fs = std::filesystem;

struct ToolRun {
  int status;
  std::string stderr_text;
};

ToolRun run_tool(const std::string& args, const fs::path& scratch) {
  const fs::path err = scratch / "stderr.txt";
  const std::string cmd = std::string(VANTELO_UNPACK_TOOL) + " " + args + " 2>" + err.string();
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(err)};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class UnpackTool : public ScratchDir {};

TEST_F(UnpackTool, UnpacksWithTheRightKeyAndFailsInOneLineOtherwise) {
  const std::string key = make_key();
  std::vector<std::uint8_t> bytes;
  auto archiver = ArchiverV1::create(key, vector_sink(bytes));
  ASSERT_TRUE(archiver.ok());
  ASSERT_TRUE(archiver->add_file("index.html", "<html></html>").ok());
  ASSERT_TRUE(archiver->add_file("performance/thread-1.svg", "<svg/>").ok());
  ASSERT_TRUE(archiver->finish().ok());
  const fs::path archive = root / "report.orv1";
  write_bytes(archive, bytes);

  ToolRun ok = run_tool(archive.string() + " " + key + " " + (root / "out").string(), root);
  EXPECT_EQ(ok.status, 0) << ok.stderr_text;
  EXPECT_EQ(read_file(root / "out" / "performance" / "thread-1.svg"), "<svg/>");

  auto damaged = bytes;
  damaged[damaged.size() / 2] ^= 0x40;
  write_bytes(root / "damaged.orv1", damaged);
  write_bytes(root / "plain.txt", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  const std::string other_key = make_key();
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {
      {"wrong key", archive.string() + " " + other_key + " " + (root / "o1").string()},
      {"damaged file", (root / "damaged.orv1").string() + " " + key + " " + (root / "o2").string()},
      {"not an archive", (root / "plain.txt").string() + " " + key + " " + (root / "o3").string()},
      {"missing file", (root / "nope").string() + " " + key + " " + (root / "o4").string()},
      {"bad usage", archive.string()},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args, root);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << c.what << ": " << r.stderr_text;
  }
  EXPECT_FALSE(fs::exists(root / "o1" / "index.html"));
}

// A downloaded archive is outside input: a few kilobytes of zstd can expand
// to gigabytes. The tool stops at its bound, in one line, having written
// nothing of the oversized content.
TEST_F(UnpackTool, StopsAtTheUnpackedSizeBound) {
  const std::string key = make_key();
  std::vector<std::uint8_t> bytes;
  auto archiver = ArchiverV1::create(key, vector_sink(bytes));
  ASSERT_TRUE(archiver.ok());
  ASSERT_TRUE(archiver->add_file("zeros.bin", std::string(8 << 20, '\0')).ok());
  ASSERT_TRUE(archiver->finish().ok());
  ASSERT_LT(bytes.size(), 64u << 10) << "the fixture must be a small file that expands a lot";
  const fs::path archive = root / "bomb.orv1";
  write_bytes(archive, bytes);

  ToolRun stopped =
      run_tool("--max-unpacked-bytes 1048576 " + archive.string() + " " + key + " " + (root / "small").string(), root);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.stderr_text.find("would exceed 1048576 bytes"), std::string::npos) << stopped.stderr_text;
  EXPECT_EQ(std::count(stopped.stderr_text.begin(), stopped.stderr_text.end(), '\n'), 1) << stopped.stderr_text;
  EXPECT_FALSE(fs::exists(root / "small" / "zeros.bin"));

  // The default bound lets it through; the key may come from standard input.
  std::ofstream(root / "key.txt") << key << "\n";
  ToolRun ok = run_tool(archive.string() + " - " + (root / "big").string() + " < " + (root / "key.txt").string(), root);
  EXPECT_EQ(ok.status, 0) << ok.stderr_text;
  EXPECT_EQ(fs::file_size(root / "big" / "zeros.bin"), 8u << 20);
}

// A zstd frame of one RLE block: `n` (at most 128 KiB) copies of `byte`,
// the content size recorded in a 4-byte field.
std::vector<std::uint8_t> rle_frame(std::uint32_t n, std::uint8_t byte) {
  std::vector<std::uint8_t> f = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  const std::uint32_t block = (n << 3) | (1u << 1) | 1u;  // last block, RLE
  for (int i = 0; i < 3; ++i) f.push_back(static_cast<std::uint8_t>(block >> (8 * i)));
  f.push_back(byte);
  return f;
}

TEST(BoundedDecompress, TheBoundIsInclusiveAndHoldsAcrossFrames) {
  std::vector<std::uint8_t> two = rle_frame(100000, 7);
  const auto second = rle_frame(100000, 9);
  two.insert(two.end(), second.begin(), second.end());
  struct Case {
    std::uint64_t bound;
    bool ok;
  } cases[] = {{200000, true}, {199999, false}, {100000, false}, {0, false}, {UNBOUNDED, true}};
  for (const auto& c : cases) {
    auto out = zstd_decompress_bounded(two, c.bound);
    EXPECT_EQ(out.ok(), c.ok) << c.bound;
    if (out.ok()) {
      EXPECT_EQ(out->size(), 200000u);
      EXPECT_EQ(out->back(), 9);
    } else {
      EXPECT_EQ(out.error().message, "the unpacked archive would exceed " + std::to_string(c.bound) + " bytes");
    }
  }
}

}  // namespace
}  // namespace vantelo::report_archive
