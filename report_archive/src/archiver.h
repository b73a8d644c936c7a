#pragma once
// The report archive, version 1.
//
// A report is produced as one encrypted archive: the report generator adds
// its files to an Archiver, which packs them into a tar stream (tar.h),
// compresses it into a single zstd frame at level 19 and, on finish,
// encrypts the compressed bytes with the job's combo key (stream_cipher.h).
// The file is
//     "ORV1" (4 bytes) || encrypted payload (to the end of the file)
// The same bytes are uploaded and unpacked into the output directory, so
// both copies hold the same files.
//
// Not thread-safe: one archiver is filled and finished by one thread.
// Everything is held in memory: the compressed stream while files are added,
// then the encrypted file; unpacking holds the plaintext and the tar stream.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bounded_decompress.h"
#include "extract.h"
#include "result.h"
#include "zstd_stream.h"

namespace vantelo::report_archive {

inline constexpr std::string_view ARCHIVE_MAGIC_V1 = "ORV1";

// What the report generator sees: add files, in order, then finish once.
class Archiver {
 public:
  virtual ~Archiver() = default;
  // Appends one file; `path` is relative and "/"-separated. Paths that are
  // absolute, contain "..", or exceed 100 bytes are refused.
  virtual Status add_file(std::string_view path, std::string_view bytes) = 0;
  // Completes the archive and returns the whole archive file. The archiver
  // is spent afterwards: further calls fail.
  virtual Result<std::vector<std::uint8_t>> finish() = 0;
};

class ArchiverV1 final : public Archiver {
 public:
  // Sets up the 1,000,000-byte buffer and the level-19 encoder; fails only
  // if the encoder cannot be created (or libzstd cannot be loaded). The key
  // is checked when the archive is finished.
  static Result<ArchiverV1> create(std::string combo_key);

  // Header (the modification time is now, in whole seconds), data, padding.
  Status add_file(std::string_view path, std::string_view bytes) override;
  // End marker, end of the zstd frame, "ORV1", encrypted payload.
  Result<std::vector<std::uint8_t>> finish() override;

 private:
  ArchiverV1(ZstdEncoder encoder, std::string combo_key)
      : encoder_(std::move(encoder)), combo_key_(std::move(combo_key)) {}

  std::optional<ZstdEncoder> encoder_;
  std::string combo_key_;
};

// Reads the magic and unpacks a version-1 archive into `target_dir`.
// Anything but "ORV1" fails with "Unrecognizable archive; perhaps it was
// corrupted somehow?" before any decryption; extraction follows extract.h.
// The decompressed tar stream, and so everything written, stops with an
// error at `max_unpacked_bytes` (bounded_decompress.h); an archive from
// outside must be unpacked with a bound.
Result<ExtractSummary> unpack(std::span<const std::uint8_t> archive, std::string_view combo_key,
                              const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes = UNBOUNDED);

// Decrypts the payload (everything after the magic), decompresses it and
// extracts the tar entries into `target_dir`.
Result<ExtractSummary> unpack_v1(std::span<const std::uint8_t> payload, std::string_view combo_key,
                                 const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes = UNBOUNDED);

// unpack() of the archive file at `archive_path`.
Result<ExtractSummary> unpack_file(const std::filesystem::path& archive_path, std::string_view combo_key,
                                   const std::filesystem::path& target_dir,
                                   std::uint64_t max_unpacked_bytes = UNBOUNDED);

}  // namespace vantelo::report_archive
