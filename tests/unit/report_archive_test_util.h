#pragma once
// Helpers shared by the report archive tests: a scratch directory, and
// hand-built archives for entries that ArchiverV1 would never write.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archiver.h"
#include "combo_key.h"
#include "stream_cipher.h"
#include "tar.h"
#include "zstd_stream.h"

namespace vantelo::report_archive::testing {

namespace fs = std::filesystem;

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantelo-archive-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Every path below `root`, relative to it, symbolic links not followed.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      out.insert(fs::relative(it->path(), root).string());
    }
    return out;
  }

  fs::path root;
};

inline std::string read_file(const fs::path& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline std::string make_key() {
  auto key = generate_combo_key();
  EXPECT_TRUE(key.ok()) << key.error().message;
  return key.ok() ? *key : std::string();
}

struct CraftedEntry {
  CraftedEntry(std::string name, std::string data, char type = tar::TYPE_REGULAR_OLD, std::string link_name = "")
      : name(std::move(name)), data(std::move(data)), type(type), link_name(std::move(link_name)) {}
  std::string name;
  std::string data;
  char type;
  std::string link_name;
};

// A tar stream of exactly these entries, with the end marker.
inline std::vector<std::uint8_t> craft_tar(const std::vector<CraftedEntry>& entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) {
    tar::HeaderFields f;
    f.name = e.name;
    f.size = e.data.size();
    f.type = e.type;
    f.link_name = e.link_name;
    auto h = tar::gnu_header(f);
    EXPECT_TRUE(h.ok()) << h.error().message;
    if (!h.ok()) continue;
    out.insert(out.end(), h->begin(), h->end());
    out.insert(out.end(), e.data.begin(), e.data.end());
    out.resize(out.size() + tar::padding(e.data.size()));
  }
  out.resize(out.size() + tar::END_MARKER);
  return out;
}

// "ORV1" + the encrypted zstd frame of `plaintext_tar`.
inline std::vector<std::uint8_t> seal_archive(const std::vector<std::uint8_t>& plaintext_tar, const std::string& key) {
  auto compressed = zstd_compress(plaintext_tar, CompressionSettings{});
  EXPECT_TRUE(compressed.ok()) << compressed.error().message;
  std::vector<std::uint8_t> file(ARCHIVE_MAGIC_V1.begin(), ARCHIVE_MAGIC_V1.end());
  EXPECT_TRUE(encrypt_v1(*compressed, key, file).ok());
  return file;
}

}  // namespace vantelo::report_archive::testing
