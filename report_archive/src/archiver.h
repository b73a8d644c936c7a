#pragma once
// The report archive, version 1.
//
// A report is produced as one encrypted archive: the report generator adds
// its files to an Archiver, which packs them into a tar stream (tar.h) held
// in memory; on finish it compresses the whole stream into a single zstd
// frame (archive_compression, below) and encrypts the compressed bytes with
// the job's combo key (stream_cipher.h).
// The file is
//     "ORV1" (4 bytes) || encrypted payload (to the end of the file)
// The same bytes are uploaded and unpacked into the output directory, so
// both copies hold the same files.
//
// Not thread-safe: one archiver is filled and finished by one thread (zstd
// may use worker threads of its own inside finish(); see
// archive_compression).
// Everything is held in memory: the tar stream while files are added, then
// the compressed stream and the encrypted file; unpacking holds the
// plaintext and the tar stream.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bounded_decompress.h"
#include "extract.h"
#include "tar.h"
#include "vantelo/util/result.h"
#include "zstd_stream.h"

namespace vantelo::report_archive {

inline constexpr std::string_view ARCHIVE_MAGIC_V1 = "ORV1";
inline constexpr int ARCHIVE_COMPRESSION_LEVEL = 19;

// What the report generator sees: add files, in order, then finish once.
class Archiver {
 public:
  virtual ~Archiver() = default;
  // Appends one file; `path` is relative and "/"-separated. Paths that are
  // absolute, contain "..", or exceed 100 bytes are refused.
  virtual util::Status add_file(std::string_view path, std::string_view bytes) = 0;
  // Completes the archive and returns the whole archive file. The archiver
  // is spent afterwards: further calls fail.
  virtual util::Result<std::vector<std::uint8_t>> finish() = 0;
};

// How a tar stream of `tar_bytes` bytes is compressed. Level 19 whenever it
// is affordable: a report waits for this at the end of the user's job, and
// level 19 on report text runs at roughly 1 MB/s on one core (and slows down
// further as the input grows), so larger streams get a lower level, and the
// largest also zstd's worker threads. The frame format is the same at every
// level. Thresholds and their reasons are in archiver.cpp.
CompressionSettings archive_compression(std::size_t tar_bytes);

class ArchiverV1 final : public Archiver {
 public:
  // Sets up the 1,000,000-byte buffer; fails only if libzstd cannot be
  // loaded. The key is checked when the archive is finished.
  static util::Result<ArchiverV1> create(std::string combo_key);

  // Header (the modification time is now, in whole seconds), data, padding,
  // appended to the tar stream in memory.
  util::Status add_file(std::string_view path, std::string_view bytes) override;
  // End marker; the whole stream compressed into one zstd frame that records
  // its size (archive_compression); "ORV1", encrypted payload.
  util::Result<std::vector<std::uint8_t>> finish() override;

 private:
  explicit ArchiverV1(std::string combo_key) : combo_key_(std::move(combo_key)) {}

  // The tar stream so far. Compressing it whole, rather than piece by piece
  // as files arrive, lets zstd know the input's size before it starts.
  tar::Writer tar_;
  bool finished_ = false;
  std::string combo_key_;
};

// Reads the magic and unpacks a version-1 archive into `target_dir`.
// Anything but "ORV1" fails with "Unrecognizable archive; perhaps it was
// corrupted somehow?" before any decryption; extraction follows extract.h.
// The decompressed tar stream, and so everything written, stops with an
// error at `max_unpacked_bytes` (bounded_decompress.h); an archive from
// outside must be unpacked with a bound.
util::Result<ExtractSummary> unpack(std::span<const std::uint8_t> archive, std::string_view combo_key,
                                    const std::filesystem::path& target_dir,
                                    std::uint64_t max_unpacked_bytes = UNBOUNDED);

// Decrypts the payload (everything after the magic), decompresses it and
// extracts the tar entries into `target_dir`.
util::Result<ExtractSummary> unpack_v1(std::span<const std::uint8_t> payload, std::string_view combo_key,
                                       const std::filesystem::path& target_dir,
                                       std::uint64_t max_unpacked_bytes = UNBOUNDED);

// unpack() of the archive file at `archive_path`.
util::Result<ExtractSummary> unpack_file(const std::filesystem::path& archive_path, std::string_view combo_key,
                                         const std::filesystem::path& target_dir,
                                         std::uint64_t max_unpacked_bytes = UNBOUNDED);

}  // namespace vantelo::report_archive
