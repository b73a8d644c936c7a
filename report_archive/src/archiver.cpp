#include "archiver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "stream_cipher.h"
#include "tar.h"

namespace vantelo::report_archive {
namespace {

constexpr std::size_t INITIAL_BUFFER_CAPACITY = 1'000'000;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t now_seconds() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count()) / 1000;
}

Error spent() { return Error{"the archive is already finished"}; }

}  // namespace

Result<ArchiverV1> ArchiverV1::create(std::string combo_key) {
  auto enc = ZstdEncoder::create(ARCHIVE_COMPRESSION_LEVEL, INITIAL_BUFFER_CAPACITY);
  if (!enc) return std::move(enc).take_error();
  return ArchiverV1(std::move(*enc), std::move(combo_key));
}

Status ArchiverV1::add_file(std::string_view path, std::string_view bytes) {
  if (!encoder_) return spent();
  auto name = tar::archive_path(path);
  if (!name) return std::move(name).take_error();
  tar::HeaderFields fields;
  fields.name = *name;
  fields.size = bytes.size();
  fields.mtime = now_seconds();
  auto header = tar::gnu_header(fields);
  if (!header) return std::move(header).take_error();
  static constexpr std::uint8_t zeros[tar::BLOCK] = {};
  for (auto part : {std::span<const std::uint8_t>(*header), as_bytes(bytes),
                    std::span<const std::uint8_t>(zeros, tar::padding(bytes.size()))}) {
    Status st = encoder_->write(part);
    if (!st) return st;
  }
  return ok_status();
}

Result<std::vector<std::uint8_t>> ArchiverV1::finish() {
  if (!encoder_) return spent();
  ZstdEncoder encoder = std::move(*encoder_);
  encoder_.reset();
  static constexpr std::uint8_t end_marker[tar::END_MARKER] = {};
  Status st = encoder.write(end_marker);
  if (!st) return std::move(st).take_error();
  auto compressed = encoder.finish();
  if (!compressed) return std::move(compressed).take_error();

  std::vector<std::uint8_t> file;
  file.reserve(ARCHIVE_MAGIC_V1.size() + compressed->size() +
               (compressed->size() / SEGMENT_PLAINTEXT_BYTES + 1) * SEGMENT_TAG_BYTES);
  file.resize(ARCHIVE_MAGIC_V1.size());
  std::memcpy(file.data(), ARCHIVE_MAGIC_V1.data(), ARCHIVE_MAGIC_V1.size());
  st = encrypt_v1(*compressed, combo_key_, file);
  if (!st) return std::move(st).take_error();
  return file;
}

Result<ExtractSummary> unpack(std::span<const std::uint8_t> archive, std::string_view combo_key,
                              const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  if (archive.size() < ARCHIVE_MAGIC_V1.size()) return Error{"failed to read the archive header: file too short"};
  if (std::memcmp(archive.data(), ARCHIVE_MAGIC_V1.data(), ARCHIVE_MAGIC_V1.size()) != 0) {
    return Error{"Unrecognizable archive; perhaps it was corrupted somehow?"};
  }
  return unpack_v1(archive.subspan(ARCHIVE_MAGIC_V1.size()), combo_key, target_dir, max_unpacked_bytes);
}

Result<ExtractSummary> unpack_v1(std::span<const std::uint8_t> payload, std::string_view combo_key,
                                 const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  auto compressed = decrypt_v1(payload, combo_key);
  if (!compressed) return std::move(compressed).take_error();
  auto tar_stream = zstd_decompress_bounded(*compressed, max_unpacked_bytes);
  if (!tar_stream) return std::move(tar_stream).take_error();
  return extract_tar(*tar_stream, target_dir);
}

Result<ExtractSummary> unpack_file(const std::filesystem::path& archive_path, std::string_view combo_key,
                                   const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  auto fail = [&](const char* what) {
    return Error{std::string(what) + archive_path.string() + ": " + std::strerror(errno)};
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
      Error e = fail("could not read ");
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
