/*
 * Exercises the report archive from end to end: files are added to an ArchiverV1, which writes a
 * four-byte magic followed by an encrypted zstd frame holding a tar stream, and unpack() turns
 * that back into files. Several tests peel the layers one at a time with decrypt_v1 and
 * zstd_decompress to check the frame header, tar fields or end blocks directly. Others feed in
 * damaged archives, wrong keys and entries that point outside the target, then compare the whole
 * directory tree with what should exist. An archiver must be finished before its output is
 * complete, and it accepts nothing afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "archiver.h"
#include "combo_key.h"
#include "report_archive_test_util.h"
#include "zstd_stream.h"

namespace vantelo::report_archive {
namespace {

using testing::read_file;
namespace fs = std::filesystem;

// Incompressible bytes, so that the archive spans many segments.
std::string random_bytes(std::size_t n) {
  // The fixed seed gives the same bytes on each run, so archive sizes stay repeatable.
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Shared base for the archive tests. They work below root, and tree() lists what exists there
// relative to root, so an unexpected file shows up as readily as a missing one.
class Archive : public testing::ScratchDir {
 protected:
  // Builds a complete archive in memory, adding the files in the order given. EXPECT is used
  // because the ASSERT macros cannot return from a function with a result. A failed finish yields
  // an empty vector, so a partial archive is not passed on.
  std::vector<std::uint8_t> pack(const std::vector<std::pair<std::string, std::string>>& files) {
    // The sink fills this vector, so it is declared before the archiver and outlives it.
    std::vector<std::uint8_t> file;
    auto archiver = ArchiverV1::create(key, vector_sink(file));
    EXPECT_TRUE(archiver.ok()) << archiver.error().message;
    for (const auto& [path, bytes] : files) {
      util::Status st = archiver->add_file(path, bytes);
      EXPECT_TRUE(st.ok()) << path << ": " << st.error().message;
    }
    util::Status finished = archiver->finish();
    EXPECT_TRUE(finished.ok()) << finished.error().message;
    return finished.ok() ? file : std::vector<std::uint8_t>();
  }

  // Each test gets its own fixture object and thus its own key, shared by its pack and unpack
  // calls.
  std::string key = testing::make_key();
};

TEST_F(Archive, RoundTripOfNestedFiles) {
  // Random data does not shrink, which is why the archive can be required below to be larger than
  // this one file.
  std::string big = random_bytes(300'000);
  std::vector<std::pair<std::string, std::string>> files = {
      {"performance/thread-1.svg", "<svg>thread one</svg>"},
      {"performance/thread-2.svg", std::string(512, 's')},  // exactly one block: no padding
      {"memory/peak/flamegraph.json", "{\"peak\": 1}"},
      {"empty.txt", ""},
      {"binary.bin", big},  // many segments, incompressible
      {"index.html", "<html>last</html>"},
  };
  auto archive = pack(files);
  ASSERT_GT(archive.size(), big.size());
  // The magic is stored unencrypted. The encrypted part starts at offset 4, which is why other
  // tests skip four bytes before decrypting.
  EXPECT_EQ(std::string(archive.begin(), archive.begin() + 4), "ORV1");

  fs::path out = root / "out";
  auto r = unpack(archive, key, out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->files_written, files.size());
  EXPECT_EQ(r->entries_skipped, 0u);
  for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(out / path), bytes) << path;
  // The folders are listed too, although only files were added: unpacking has to create the
  // parents that a file's path names.
  EXPECT_EQ(tree(), (std::set<std::string>{"out", "out/performance", "out/performance/thread-1.svg",
                                           "out/performance/thread-2.svg", "out/memory", "out/memory/peak",
                                           "out/memory/peak/flamegraph.json", "out/empty.txt", "out/binary.bin",
                                           "out/index.html"}));
}

// Report-like text: markup with varying names and numbers, compressible but
// not trivially.
std::string report_text(std::size_t n) {
  std::mt19937_64 rng(7);
  std::string out;
  // Whole elements are appended until the text is long enough, then resize cuts it to exactly n
  // bytes, possibly in the middle of a tag. For n = 0 the loop does not run.
  while (out.size() < n) {
    out += "<g data-x=\"" + std::to_string(rng() % 100000) + "\"><title>module_" + std::to_string(rng() % 5000) +
           ".py:" + std::to_string(rng() % 900) + " (f)</title><rect x=\"" + std::to_string(rng() % 1200) +
           "\"/></g>\n";
  }
  out.resize(n);
  return out;
}

// Whatever level the size calls for, the payload is one standard zstd frame
// that the zstd tool reads back; a stream that ended within the first MiB
// records its size, a larger one (compressed as it came) does not.
TEST_F(Archive, EverySizeIsOneStandardFrame) {
  const fs::path zstd_tool = "/usr/bin/zstd";
  // The sizes lie on both sides of the limit for recording a size, including an empty file whose
  // tar stream is only a header and end blocks.
  for (std::size_t size : {std::size_t{0}, std::size_t{300'000}, std::size_t{3'000'000}, std::size_t{9'000'000}}) {
    SCOPED_TRACE(size);
    const std::string text = report_text(size);
    auto archive = pack({{"performance.svg", text}});
    auto plain = decrypt_v1(std::span<const std::uint8_t>(archive).subspan(4), key);
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    // Frame header descriptor: the content-size flag (bits 6-7) or, with a
    // single segment (bit 5), a one-byte size.
    ASSERT_GE(plain->size(), 5u);
    // A zstd frame opens with a four-byte magic number, so the descriptor is the fifth byte.
    const std::uint8_t descriptor = (*plain)[4];
    const bool records_size = (descriptor & 0xC0) != 0 || (descriptor & 0x20) != 0;
    // The 2048 covers what tar adds to one file: a 512-byte header, up to 511 bytes of padding and
    // 1024 bytes of end blocks. For 300,000 bytes the stream is 512 + 300,032 + 1,024 = 301,568
    // bytes.
    EXPECT_EQ(records_size, size + 2048 <= LEVEL_19_LIMIT);
    auto tar_stream = zstd_decompress(*plain);
    ASSERT_TRUE(tar_stream.ok()) << tar_stream.error().message;
    // The first file's contents start right after its 512-byte header.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tar_stream->data()) + 512, text.size()), text);

    // The check with the external tool runs only where it is installed; the checks above do not
    // depend on it.
    if (!fs::exists(zstd_tool)) continue;
    const fs::path compressed = root / "payload.zst";
    // The temporary stream is closed at the end of this statement, so the data is on disk before
    // the tool opens the file.
    std::ofstream(compressed, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain->data()), static_cast<std::streamsize>(plain->size()));
    const fs::path decoded = root / "payload.tar";
    // The file names are reused for each size, so -f is needed to let the tool overwrite the
    // previous output.
    const std::string command = zstd_tool.string() + " -q -d -f " + compressed.string() + " -o " + decoded.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(read_file(decoded), std::string(tar_stream->begin(), tar_stream->end()));
  }
}

// A tar stream that ends exactly where the decoder's output buffer fills
// (a report of 128 KiB, not rare) is whole: the frame's end is not mistaken
// for a frame cut short.
TEST_F(Archive, UnpacksAStreamThatEndsExactlyAtTheOutputBuffersEdge) {
  // Steps of 512 need no padding, so the tar stream is the data plus 512 bytes of header and 1024
  // of end blocks. At 129,536 bytes of data the total is exactly 131,072, or 128 KiB; the
  // neighbouring sizes end just before and after that edge.
  for (std::size_t data = 128 * 1024 - 4096; data <= 128 * 1024; data += 512) {
    SCOPED_TRACE(data);
    const std::string text = report_text(data);
    auto r = unpack(pack({{"index.html", text}}), key, root / std::to_string(data));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(read_file(root / std::to_string(data) / "index.html"), text);
  }
}

// Past the first MiB the archive flows into its destination as files are
// added, not at finish.
TEST_F(Archive, LargeStreamsReachTheDestinationAsFilesAreAdded) {
  std::vector<std::uint8_t> file;
  auto archiver = ArchiverV1::create(key, vector_sink(file));
  ASSERT_TRUE(archiver.ok());
  ASSERT_TRUE(archiver->add_file("small.svg", report_text(100'000)).ok());
  // Not even the magic has been written at this point.
  EXPECT_TRUE(file.empty()) << "the first MiB is held until the level is known";
  const std::string big = report_text(6'000'000);
  ASSERT_TRUE(archiver->add_file("big.svg", big).ok());
  const std::size_t before_finish = file.size();
  // More than four bytes means that compressed data has arrived, not just the magic.
  EXPECT_GT(before_finish, 4u) << "nothing written before finish";
  ASSERT_TRUE(archiver->finish().ok());
  // finish() must still deliver the rest of the stream, so the earlier output alone is not a whole
  // archive.
  EXPECT_GT(file.size(), before_finish);
  auto r = unpack(file, key, root);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(read_file(root / "big.svg"), big);
}

// Checks the settings chosen from the size of the tar stream. An absent size stands for a stream
// compressed as it arrives, whose total is not yet known. Both limits are inclusive: 131,072 bytes
// still give level 15 and one byte more gives 19, which then holds up to LEVEL_19_LIMIT itself.
TEST(ArchiveCompression, Level15WhenSmallThen19WithItsSizeUntilItCostsTooMuchThenLowerWithBoundedTables) {
  struct Case {
    std::optional<std::size_t> tar_bytes;
    int level;
    int line;
  } cases[] = {
      {0, 15, __LINE__},
      {128u << 10, 15, __LINE__},
      {(128u << 10) + 1, 19, __LINE__},
      {LEVEL_19_LIMIT, 19, __LINE__},
      {std::nullopt, 9, __LINE__},
  };
  for (const Case& c : cases) {
    const CompressionSettings s = archive_compression(c.tar_bytes);
    EXPECT_EQ(s.level, c.level) << "case at line " << c.line;
    EXPECT_EQ(s.workers, 0) << "case at line " << c.line;
    // Tables of a few MiB at most, whatever the level would pick.
    EXPECT_GT(s.hash_log, 0) << "case at line " << c.line;
    // The logs are powers of two: 19 allows 524,288 entries, which at four bytes each is 2 MiB per
    // table.
    EXPECT_LE(s.hash_log, 19) << "case at line " << c.line;
    EXPECT_GT(s.chain_log, 0) << "case at line " << c.line;
    EXPECT_LE(s.chain_log, 19) << "case at line " << c.line;
    // A streamed frame's window is set, since its size is not known.
    if (!c.tar_bytes) {
      EXPECT_GT(s.window_log, 0) << "case at line " << c.line;
      // A window log of 21 limits the window to 2 MiB.
      EXPECT_LE(s.window_log, 21) << "case at line " << c.line;
    }
  }
}

TEST_F(Archive, ModificationTimeIsWhenTheFileWasAdded) {
  // The clock is read on both sides of packing, so the stored time must fall between the two
  // readings whatever the speed of the machine.
  auto before = std::chrono::system_clock::now();
  auto archive = pack({{"a", "x"}});
  auto after = std::chrono::system_clock::now();
  auto plain = decrypt_v1(std::span<const std::uint8_t>(archive).subspan(4), key);
  ASSERT_TRUE(plain.ok());
  auto tar_stream = zstd_decompress(*plain);
  ASSERT_TRUE(tar_stream.ok());
  // In a tar header the modification time starts at offset 136 as eleven octal digits, hence base
  // 8 below. The first header is at the very start of the stream.
  std::string mtime(reinterpret_cast<const char*>(tar_stream->data()) + 136, 11);
  auto secs = std::stoll(mtime, nullptr, 8);
  // Both bounds are inclusive because everything is cut to whole seconds: readings at 10.2 and
  // 10.9 both become 10.
  EXPECT_GE(secs, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(secs, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
}

TEST_F(Archive, EmptyArchiveIsValidAndCreatesNothing) {
  auto archive = pack({});
  // The payload is the encrypted zstd frame of the two zero blocks.
  auto plain = decrypt_v1(std::span<const std::uint8_t>(archive).subspan(4), key);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  auto tar_stream = zstd_decompress(*plain);
  ASSERT_TRUE(tar_stream.ok());
  // With no files, the stream is just the two 512-byte zero blocks that end a tar archive.
  EXPECT_EQ(*tar_stream, std::vector<std::uint8_t>(1024, 0));

  auto r = unpack(archive, key, root / "out");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->files_written, 0u);
  // Even the output directory is not created when there is nothing to write.
  EXPECT_TRUE(tree().empty());
}

TEST_F(Archive, ExistingFilesAreReplaced) {
  fs::create_directories(root / "performance");
  // The old content is longer than the new, so overwriting it in place without truncation would
  // leave a visible tail.
  std::ofstream(root / "performance/thread-1.svg") << "an older, longer report file";
  auto r = unpack(pack({{"performance/thread-1.svg", "new"}}), key, root);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(read_file(root / "performance/thread-1.svg"), "new");
  // The exact listing also shows that replacing a file leaves no temporary file beside it.
  EXPECT_EQ(tree(), (std::set<std::string>{"performance", "performance/thread-1.svg"}));
}

TEST_F(Archive, ReportOverAnEarlierOneRemovesOnlyTheEarlierOnesFiles) {
  // A file of the user's, beside and inside the report's own folders.
  std::ofstream(root / "notes.txt") << "mine";
  // Performs one report run: unpack first, then hand the list of written paths to
  // replace_previous_report, which removes what only the earlier manifest names and records the
  // new list. A failed ASSERT in here leaves the lambda only, not the test.
  auto write = [&](const std::vector<std::pair<std::string, std::string>>& files) {
    auto r = unpack(pack(files), key, root);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(replace_previous_report(root, r->written).ok());
  };
  write({{"index.html", "one"}, {"performance/thread-1.svg", "1"}, {"performance/thread-2.svg", "2"}});
  // Created between the two runs, so the manifest does not list it and the next run has to leave
  // it alone.
  std::ofstream(root / "performance/mine.svg") << "mine too";
  EXPECT_EQ(read_file(root / REPORT_MANIFEST), "index.html\nperformance/thread-1.svg\nperformance/thread-2.svg\n");

  // The second run had one thread: its predecessor's second timeline goes.
  write({{"index.html", "two"}, {"./performance//thread-1.svg", "1b"}});
  // thread-2.svg is gone, since only the first manifest named it. thread-1.svg stays although the
  // second run spelled its path with "./" and a double slash, so paths must be normalized before
  // old and new are compared.
  EXPECT_EQ(tree(), (std::set<std::string>{"notes.txt", "index.html", "performance", "performance/thread-1.svg",
                                           "performance/mine.svg", REPORT_MANIFEST}));
  EXPECT_EQ(read_file(root / "index.html"), "two");
  EXPECT_EQ(read_file(root / "performance/thread-1.svg"), "1b");

  // A manifest that names what is not a report file of ours removes nothing
  // outside the directory, through a link, or that is not a regular file.
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere/kept") << "x";
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  fs::create_directories(root / "folder");
  // Replaces the manifest with five lines. The first four must be ignored: a path through "..",
  // one through a symbolic link, an absolute path and a directory. The last names a regular file
  // inside root, so it counts as part of the earlier report.
  std::ofstream(root / REPORT_MANIFEST) << "../" << root.filename().string()
                                        << "/notes.txt\nlink/kept\n/etc/hostname\nfolder\nperformance/mine.svg\n";
  write({{"index.html", "three"}});
  // (tree() does not list the link to a directory itself.)
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  // performance/mine.svg is now removed because the forged manifest claimed it.
  // performance/thread-1.svg survives for the opposite reason: the overwritten manifest no longer
  // mentions it, and the third run did not write it.
  EXPECT_EQ(tree(), (std::set<std::string>{"notes.txt", "index.html", "performance", "performance/thread-1.svg",
                                           "elsewhere", "elsewhere/kept", "folder", REPORT_MANIFEST}));
}

TEST_F(Archive, UnpackRejectsForeignAndDamagedFiles) {
  auto good = pack({{"index.html", random_bytes(5000)}, {"data.json", "[1,2,3]"}});
  // Segments take 1016 bytes in the archive. Having more than three ensures that the cut after the
  // first one really drops data and that byte 100 lies within the payload.
  ASSERT_GT(good.size(), 4 + 3 * 1016u);
  std::string other = testing::make_key();
  // Changes a copy, so each case differs from the good archive in one byte only.
  auto with_byte = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  std::vector<std::uint8_t> tar_bytes = testing::craft_tar({{"a", "b"}});
  std::vector<std::uint8_t> not_zstd(tar_bytes.begin(), tar_bytes.end());
  // Encryption appends after the magic placed here. The result is a correctly sealed archive whose
  // contents are a bare tar stream, which gets past decryption and fails at the zstd step.
  std::vector<std::uint8_t> plaintext_zstd_garbage(ARCHIVE_MAGIC_V1.begin(), ARCHIVE_MAGIC_V1.end());
  ASSERT_TRUE(encrypt_v1(not_zstd, key, plaintext_zstd_garbage).ok());

  // error is the full message, which also tells which stage refused the input. A file cut at a
  // segment boundary still holds a valid first segment, but that segment is not marked as the
  // last, so the loss is detected. The same message covers an archive with no segments at all. In
  // "not a key" the space, byte 32, stands at offset 3.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string key;
    std::string error;
  } cases[] = {
      {"other magic", with_byte(3, '2'), key, "Unrecognizable archive; perhaps it was corrupted somehow?"},
      {"zip file", {'P', 'K', 3, 4, 0, 0}, key, "Unrecognizable archive; perhaps it was corrupted somehow?"},
      {"shorter than the magic", {'O', 'R'}, key, "failed to read the archive header: file too short"},
      {"magic only", cut(4), key, "decryption failure, last chunk"},
      {"wrong key", good, other, "decryption failure"},
      {"flipped payload byte", with_byte(100, good[100] ^ 0x80), key, "decryption failure"},
      {"cut at a segment boundary", cut(4 + 1016), key, "decryption failure, last chunk"},
      {"bad key text", good, "not a key", "Invalid Base64 character byte 32 at offset 3"},
      {"encrypted but not zstd", plaintext_zstd_garbage, key, "zstd decompression failed: Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    auto r = unpack(c.file, c.key, root / "out");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  // A shared output directory suffices for all the cases, since none of them may create it.
  EXPECT_TRUE(tree().empty()) << "a failed unpack wrote something";
}

TEST_F(Archive, AddFileRefusesUnsafePathsAndFinishIsFinal) {
  std::vector<std::uint8_t> file;
  auto archiver = ArchiverV1::create(key, vector_sink(file));
  ASSERT_TRUE(archiver.ok());
  // An absolute path, one that starts above the root, one that climbs out after entering a folder,
  // and an empty one.
  for (const char* bad : {"/etc/passwd", "../x", "a/../../x", ""}) {
    EXPECT_FALSE(archiver->add_file(bad, "x").ok()) << bad;
  }
  // One byte more than the tar name field holds. The path must be refused, not shortened, since a
  // cut name would unpack as a different file.
  util::Status too_long = archiver->add_file(std::string(101, 'p'), "x");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message,
            "path is longer than the 100 bytes of the tar name field: " + std::string(101, 'p'));
  ASSERT_TRUE(archiver->add_file("ok.txt", "fine").ok());
  ASSERT_TRUE(archiver->finish().ok());
  // After finish() the end blocks are written, so neither another file nor a second finish can be
  // accepted.
  EXPECT_FALSE(archiver->add_file("late.txt", "x").ok());
  EXPECT_FALSE(archiver->finish().ok());

  // The refused paths left nothing behind in the stream.
  auto r = unpack(file, key, root);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // A refused add must not end the archive or leave a partial header, so the valid file added
  // afterwards still unpacks alone.
  EXPECT_EQ(tree(), (std::set<std::string>{"ok.txt"}));
}

// create() and add_file() accept the malformed key here, and the error appears only when finish()
// has to encrypt the small amount held back.
TEST_F(Archive, BadKeyFailsAtFinish) {
  std::vector<std::uint8_t> file;
  auto archiver = ArchiverV1::create("too short", vector_sink(file));
  ASSERT_TRUE(archiver.ok());
  ASSERT_TRUE(archiver->add_file("a", "b").ok());
  util::Status finished = archiver->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().message, "Invalid Base64 character byte 32 at offset 3");
  EXPECT_TRUE(file.empty()) << "nothing is written before the key is known to be good";
}

// Archives crafted with entries that try to write outside the target
// directory: nothing may appear outside it, and the safe entries around them
// are still written.
TEST_F(Archive, HostileEntriesWriteNothingOutsideTheTarget) {
  fs::path target = root / "target";
  fs::path outside = root / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "untouched";
  // Symbolic links already in the target: to a directory outside, and to a
  // file outside.
  fs::create_directory_symlink(outside, target / "escape");
  fs::create_symlink(outside / "victim", target / "victim-link");
  // A hard link in the target to a file outside it.
  ASSERT_EQ(::link((outside / "victim").c_str(), (target / "hard").c_str()), 0);

  using tar::TYPE_DIRECTORY, tar::TYPE_HARD_LINK, tar::TYPE_SYMLINK;
  // This absolute path stays below root, so a file written there would show up in the final
  // listing.
  std::string abs_outside = (outside / "abs").string();
  // The order of entries matters. "sym/z" comes after the link entry it would pass through, and
  // "escape/w" is tried while "escape" is still a link on disk, before the next entry replaces
  // that link with a file.
  auto archive = testing::seal_archive(testing::craft_tar({
                                           {"before.txt", "kept"},
                                           {"../x", "dotdot"},
                                           {"../outside/y", "dotdot"},
                                           {"a/../../x", "dotdot"},
                                           {abs_outside, "absolute"},
                                           {"/etc/x", "absolute"},
                                           {"sym", "", TYPE_SYMLINK, outside.string()},
                                           {"sym/z", "through a link in the archive"},
                                           {"escape/w", "through a link on disk"},
                                           {"escape", "over a directory link"},
                                           {"victim-link", "replaces the link"},
                                           {"hard", "replaces the hard link"},
                                           {"hl", "", TYPE_HARD_LINK, (outside / "victim").string()},
                                           {"dir", "", TYPE_DIRECTORY},
                                           {"after.txt", "kept too"},
                                       }),
                                       key);

  auto r = unpack(archive, key, target);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(read_file(outside / "victim"), "untouched");
  EXPECT_EQ(read_file(target / "before.txt"), "kept");
  EXPECT_EQ(read_file(target / "after.txt"), "kept too");
  // The symlink entry was not created, so "sym/z" went into a real directory.
  EXPECT_FALSE(fs::is_symlink(target / "sym"));
  EXPECT_EQ(read_file(target / "sym/z"), "through a link in the archive");
  EXPECT_FALSE(fs::is_symlink(target / "victim-link"));
  EXPECT_EQ(read_file(target / "victim-link"), "replaces the link");
  EXPECT_EQ(read_file(target / "hard"), "replaces the hard link");
  // The link itself was replaced by a regular file; the directory it pointed to keeps its
  // contents.
  EXPECT_EQ(read_file(target / "escape"), "over a directory link");
  // Written are before.txt, sym/z, escape, victim-link, hard and after.txt.
  EXPECT_EQ(r->files_written, 6u);
  // Skipped are the five paths that leave the target, the symbolic link, the hard link, the
  // directory entry and "escape/w", which together with the six files account for all fifteen
  // entries.
  EXPECT_EQ(r->entries_skipped, 9u);
  // The listing starts at root, one level above the target, so a file that "../x" had created
  // would appear here.
  EXPECT_EQ(tree(), (std::set<std::string>{"outside", "outside/victim", "target", "target/before.txt",
                                           "target/after.txt", "target/sym", "target/sym/z", "target/escape",
                                           "target/victim-link", "target/hard"}));
}

TEST_F(Archive, UnpackFileReadsFromDisk) {
  auto archive = pack({{"index.html", "page"}});
  fs::path file = root / "report.orv1";
  // The temporary stream closes at the end of this statement, so unpack_file reads a complete
  // file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(archive.data()), archive.size());
  auto r = unpack_file(file, key, root / "out");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(read_file(root / "out/index.html"), "page");
  auto missing = unpack_file(root / "nope", key, root / "out2");
  ASSERT_FALSE(missing.ok());
  // The error names the path and the system's reason, so a missing archive can be told apart from
  // a damaged one.
  EXPECT_EQ(missing.error().message, "could not open " + (root / "nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vantelo::report_archive
