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
  auto archiver = ArchiverV1::create(key);
  ASSERT_TRUE(archiver.ok());
  ASSERT_TRUE(archiver->add_file("index.html", "<html></html>").ok());
  ASSERT_TRUE(archiver->add_file("performance/thread-1.svg", "<svg/>").ok());
  auto bytes = archiver->finish();
  ASSERT_TRUE(bytes.ok());
  const fs::path archive = root / "report.orv1";
  write_bytes(archive, *bytes);

  ToolRun ok = run_tool(archive.string() + " " + key + " " + (root / "out").string(), root);
  EXPECT_EQ(ok.status, 0) << ok.stderr_text;
  EXPECT_EQ(read_file(root / "out" / "performance" / "thread-1.svg"), "<svg/>");

  auto damaged = *bytes;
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

}  // namespace
}  // namespace vantelo::report_archive
