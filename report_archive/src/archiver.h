#pragma once
// The report archive, version 1.
//
// A report is produced as one encrypted archive: the report generator adds
// its files to an Archiver, which packs them into a tar stream (tar.h),
// compresses it into a single zstd frame (archive_compression, below) and
// encrypts the compressed bytes with the job's combo key (stream_cipher.h).
// The file is
//     "ORV1" (4 bytes) || encrypted payload (to the end of the file)
// The same bytes are uploaded and unpacked into the output directory, so
// both copies hold the same files.
//
// Everything streams, so that writing or unpacking a report takes memory
// that does not grow with the report: each added file flows through the tar
// layer, the compressor and the cipher into the destination as it is added
// (only the first LEVEL_19_LIMIT bytes of tar are held, until the
// compression level is known); unpacking decrypts, decompresses and untars
// piece by piece, writing each file as its bytes arrive. What stays is the
// compressor's window and tables (archive_compression), one segment, and
// the caller's own copy of the file being added.
//
// Not thread-safe: one archiver is filled and finished by one thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bounded_decompress.h"
#include "byte_sink.h"
#include "extract.h"
#include "tar.h"
#include "vantelo/util/result.h"
#include "zstd_stream.h"

namespace vantelo::report_archive {

inline constexpr std::string_view ARCHIVE_MAGIC_V1 = "ORV1";
inline constexpr int ARCHIVE_COMPRESSION_LEVEL = 19;
// A tar stream up to this size is compressed at level 19, larger ones at a
// lower level (archive_compression); the archiver holds this much of the
// stream until it knows which.
inline constexpr std::size_t LEVEL_19_LIMIT = std::size_t{1} << 20;

// What the report generator sees: add files, in order, then finish once.
class Archiver {
 public:
  virtual ~Archiver() = default;
  // Appends one file; `path` is relative and "/"-separated. Paths that are
  // absolute, contain "..", or exceed 100 bytes are refused. The bytes are
  // not kept: the caller may free them as soon as this returns.
  virtual util::Status add_file(std::string_view path, std::string_view bytes) = 0;
  // Completes the archive in its destination. The archiver is spent
  // afterwards: further calls fail.
  virtual util::Status finish() = 0;
};

// How a tar stream is compressed: `tar_bytes` is its whole size when known
// (a stream that ended within LEVEL_19_LIMIT), absent for a stream that is
// compressed as it comes. Level 19 whenever it is affordable and worth it (a small report's gets
// level 15, nearly as small, in a quarter of the time): a report
// waits for this at the end of the user's job, and level 19 on report text
// runs at roughly 1 MB/s on one core, so larger streams get a lower level.
// The window and tables are set explicitly, since a streamed frame's size is
// not known in advance and the level's own tables would take up to ~90 MiB.
// The frame format is the same at every level. Values and their reasons are
// in archiver.cpp.
CompressionSettings archive_compression(std::optional<std::size_t> tar_bytes);

class ArchiverV1 final : public Archiver {
 public:
  // The archive goes to `destination`, piece by piece (a ByteSink over a
  // file, say; vector_sink for one in memory); nothing is written to it
  // before the first LEVEL_19_LIMIT bytes of tar or finish(). Fails only if
  // libzstd cannot be loaded. The key is checked when the first encrypted
  // bytes are written (at the latest in finish()).
  static util::Result<ArchiverV1> create(std::string combo_key, ByteSink destination);
  ArchiverV1(ArchiverV1&&) noexcept;
  ArchiverV1& operator=(ArchiverV1&&) noexcept;
  ~ArchiverV1() override;

  // Header (the modification time is now, in whole seconds), data, padding,
  // into the tar stream.
  util::Status add_file(std::string_view path, std::string_view bytes) override;
  // End marker; the end of the zstd frame (which records its size when the
  // whole stream was held); the last segment.
  util::Status finish() override;

 private:
  struct Pipeline;
  ArchiverV1() = default;
  std::unique_ptr<Pipeline> p_;
};

// A sink into the file descriptor `fd`, which must outlive it; EINTR and
// short writes are retried.
ByteSink fd_sink(int fd);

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

// unpack() of the archive file at `archive_path`, read piece by piece.
util::Result<ExtractSummary> unpack_file(const std::filesystem::path& archive_path, std::string_view combo_key,
                                         const std::filesystem::path& target_dir,
                                         std::uint64_t max_unpacked_bytes = UNBOUNDED);

// unpack() of what the open descriptor `fd` reads from its current position
// to its end, piece by piece: decrypted, decompressed and extracted as it is
// read, so that memory does not grow with the archive.
util::Result<ExtractSummary> unpack_fd(int fd, std::string_view combo_key, const std::filesystem::path& target_dir,
                                       std::uint64_t max_unpacked_bytes = UNBOUNDED);

}  // namespace vantelo::report_archive
