#include "archiver.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/deps.h"
#include "stream_cipher.h"
#include "tar.h"

namespace vantelo::report_archive {
namespace {

constexpr std::size_t INITIAL_BUFFER_CAPACITY = 1'000'000;

// Level 19 up to LEVEL_19_LIMIT bytes of tar, level 9 above. Measured on
// report text (flamegraph and timeline SVGs) on a 2-core machine: level 19
// runs at about 1 MB/s at best and slows as the input grows (on a busy
// machine 1 MB took 1.1 s, 3 MB 6.7 s), so 1 MiB keeps a small report's wait
// to about a second at worst while most reports (an empty script's is 60 KB,
// 500 distinct stacks make about 2 MB) stay small.
// Level 9 compresses the same text 15-25 times faster into a frame about a
// quarter larger (3.1 MB: 161 KB against 125 KB); levels 10-13 were no
// smaller than 9 on this text and slower.
constexpr std::size_t LEVEL_19_LIMIT = 1u << 20;
constexpr int LARGE_ARCHIVE_LEVEL = 9;
// Above PARALLEL_LIMIT, zstd's worker threads share the stream in jobs of at
// least MIN_JOB_BYTES (zstd's own minimum is 512 KiB).
constexpr std::size_t PARALLEL_LIMIT = 4u << 20;
constexpr std::size_t MIN_JOB_BYTES = 1u << 20;
constexpr int MAX_WORKERS = 4;

std::uint64_t now_seconds() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count()) / 1000;
}

util::Error spent() { return util::Error{"the archive is already finished"}; }

int usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

CompressionSettings archive_compression(std::size_t tar_bytes) {
  CompressionSettings s;
  if (tar_bytes <= LEVEL_19_LIMIT) {
    s.level = ARCHIVE_COMPRESSION_LEVEL;
    return s;
  }
  s.level = LARGE_ARCHIVE_LEVEL;
  if (tar_bytes > PARALLEL_LIMIT) {
    s.workers = std::min(usable_cpus(), MAX_WORKERS);
    if (s.workers == 1) s.workers = 0;
    s.job_bytes =
        std::max<std::size_t>(MIN_JOB_BYTES, tar_bytes / static_cast<std::size_t>(std::max(1, s.workers)) + 1);
  }
  return s;
}

util::Result<ArchiverV1> ArchiverV1::create(std::string combo_key) {
  auto z = deps::zstd();
  if (!z) return std::move(z).take_error();
  ArchiverV1 archiver(std::move(combo_key));
  archiver.tar_.reserve(INITIAL_BUFFER_CAPACITY);
  return archiver;
}

util::Status ArchiverV1::add_file(std::string_view path, std::string_view bytes) {
  if (finished_) return spent();
  return tar_.add_file(path, bytes, now_seconds());
}

util::Result<std::vector<std::uint8_t>> ArchiverV1::finish() {
  if (finished_) return spent();
  finished_ = true;
  std::vector<std::uint8_t> tar = tar_.finish();
  auto compressed = zstd_compress(tar, archive_compression(tar.size()));
  if (!compressed) return std::move(compressed).take_error();
  // The plain stream can be several times the compressed one; let it go
  // before the encrypted copy is made.
  std::vector<std::uint8_t>().swap(tar);

  std::vector<std::uint8_t> file;
  file.reserve(ARCHIVE_MAGIC_V1.size() + compressed->size() +
               (compressed->size() / SEGMENT_PLAINTEXT_BYTES + 1) * SEGMENT_TAG_BYTES);
  file.resize(ARCHIVE_MAGIC_V1.size());
  std::memcpy(file.data(), ARCHIVE_MAGIC_V1.data(), ARCHIVE_MAGIC_V1.size());
  util::Status st = encrypt_v1(*compressed, combo_key_, file);
  if (!st) return std::move(st).take_error();
  return file;
}

util::Result<ExtractSummary> unpack(std::span<const std::uint8_t> archive, std::string_view combo_key,
                                    const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  if (archive.size() < ARCHIVE_MAGIC_V1.size()) return util::Error{"failed to read the archive header: file too short"};
  if (std::memcmp(archive.data(), ARCHIVE_MAGIC_V1.data(), ARCHIVE_MAGIC_V1.size()) != 0) {
    return util::Error{"Unrecognizable archive; perhaps it was corrupted somehow?"};
  }
  return unpack_v1(archive.subspan(ARCHIVE_MAGIC_V1.size()), combo_key, target_dir, max_unpacked_bytes);
}

util::Result<ExtractSummary> unpack_v1(std::span<const std::uint8_t> payload, std::string_view combo_key,
                                       const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  auto compressed = decrypt_v1(payload, combo_key);
  if (!compressed) return std::move(compressed).take_error();
  auto tar_stream = zstd_decompress_bounded(*compressed, max_unpacked_bytes);
  if (!tar_stream) return std::move(tar_stream).take_error();
  return extract_tar(*tar_stream, target_dir);
}

util::Result<ExtractSummary> unpack_file(const std::filesystem::path& archive_path, std::string_view combo_key,
                                         const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  auto fail = [&](const char* what) {
    return util::Error{std::string(what) + archive_path.string() + ": " + std::strerror(errno)};
  };
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("could not open ");
  std::vector<std::uint8_t> bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      util::Error e = fail("could not read ");
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return unpack(bytes, combo_key, target_dir, max_unpacked_bytes);
}

}  // namespace vantelo::report_archive
