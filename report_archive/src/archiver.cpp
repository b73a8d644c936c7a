#include "archiver.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "lib/deps.h"
#include "stream_cipher.h"
#include "tar.h"

namespace vantelo::report_archive {
namespace {

// A tar stream that ended within LEVEL_19_LIMIT is compressed at level 19,
// its size pledged: zstd fits the window to it (at most 1 MiB), and the
// tables are capped below what zstd would pick for that size (2^21 entries
// each, 16 MiB): measured on a report's first MiB (flamegraph SVGs and
// collapsed stacks), hash 2^18 and chain 2^19 made the frame 0.4% larger
// (40,256 bytes against 40,076), took ~4 MiB instead of ~18 MiB and ran
// faster. Level 19 runs at about 1 MB/s at best and slows as the input
// grows (on a busy machine 1 MB took 1.1 s, 3 MB 6.7 s), which is why the
// limit is 1 MiB: most small reports (an empty script's is 60 KB, 500
// distinct stacks make about 2 MB) get the best ratio, none waits long.
constexpr int SMALL_HASH_LOG = 18;
constexpr int SMALL_CHAIN_LOG = 19;
// Larger streams are compressed as they come, at level 9, which compresses
// report text 15-25 times faster than 19 into a frame about a quarter
// larger (levels 10-13 were no smaller than 9 on this text and slower). The
// size is unknown, so the window and tables are set here rather than left
// to the level (4 MiB window, 2^22-entry tables): on an 8.8 MB report tar a
// 2 MiB window with 2^18-entry tables made the frame 3.3% larger (378 KB
// against 366 KB) in ~6 MiB instead of ~19 MiB; a 4 MiB window won back
// 2.7% for 2 MiB more. zstd's worker threads are not used: each holds a job
// of its own (a MiB or more beside the window), and one core at level 9
// compresses a 20 MB report in about a second.
constexpr int LARGE_ARCHIVE_LEVEL = 9;
constexpr int LARGE_WINDOW_LOG = 21;
constexpr int LARGE_HASH_LOG = 18;
constexpr int LARGE_CHAIN_LOG = 18;

// The archive file is read this much at a time when unpacked.
constexpr std::size_t READ_PIECE = 64 * 1024;
// Up to SMALL_ARCHIVE_LIMIT, level 15: the report of a short job (an empty
// script's tar is 80 KB) is where level 19's effort buys least and its time
// shows most in the fixed cost of a run. On that tar level 19 took 17 ms and
// level 15 4 ms, for a frame 0.4% larger (10,921 bytes against 10,876).
constexpr std::size_t SMALL_ARCHIVE_LIMIT = 128u << 10;
constexpr int SMALL_ARCHIVE_LEVEL = 15;

std::uint64_t now_seconds() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count()) / 1000;
}

util::Error spent() { return util::Error{"the archive is already finished"}; }

util::Error too_short() { return util::Error{"failed to read the archive header: file too short"}; }

// Decryption, decompression and extraction of one archive, fed its bytes
// piece by piece. Held in one place because each stage's sink is the next
// stage.
class Unpacker {
 public:
  Unpacker(std::string_view combo_key, const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes,
           bool expect_magic)
      : combo_key_(combo_key),
        max_unpacked_bytes_(max_unpacked_bytes),
        extractor_(target_dir),
        magic_fill_(expect_magic ? 0 : ARCHIVE_MAGIC_V1.size()) {}
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  util::Status write(std::span<const std::uint8_t> bytes) {
    if (magic_fill_ < ARCHIVE_MAGIC_V1.size()) {
      const std::size_t take = std::min(ARCHIVE_MAGIC_V1.size() - magic_fill_, bytes.size());
      std::copy_n(bytes.begin(), take, magic_.begin() + static_cast<std::ptrdiff_t>(magic_fill_));
      magic_fill_ += take;
      bytes = bytes.subspan(take);
      if (magic_fill_ < ARCHIVE_MAGIC_V1.size()) return util::ok_status();
      if (std::memcmp(magic_.data(), ARCHIVE_MAGIC_V1.data(), ARCHIVE_MAGIC_V1.size()) != 0) {
        return util::Error{"Unrecognizable archive; perhaps it was corrupted somehow?"};
      }
    }
    if (!opener_) {
      if (auto st = start(); !st) return st;
    }
    return opener_->write(bytes);
  }

  util::Result<ExtractSummary> finish() {
    if (magic_fill_ < ARCHIVE_MAGIC_V1.size()) return too_short();
    if (!opener_) {
      if (auto st = start(); !st) return st.error();
    }
    if (auto st = opener_->finish(); !st) return st.error();
    if (auto st = decoder_->finish(); !st) return st.error();
    return extractor_.finish();
  }

 private:
  util::Status start() {
    auto decoder = ZstdDecoder::create(max_unpacked_bytes_,
                                       [this](std::span<const std::uint8_t> tar) { return extractor_.write(tar); });
    if (!decoder) return decoder.error();
    decoder_.emplace(std::move(*decoder));
    auto opener = OpeningWriter::create(combo_key_,
                                        [this](std::span<const std::uint8_t> plain) { return decoder_->write(plain); });
    if (!opener) return opener.error();
    opener_.emplace(std::move(*opener));
    return util::ok_status();
  }

  std::string combo_key_;
  std::uint64_t max_unpacked_bytes_;
  TarExtractor extractor_;
  std::optional<ZstdDecoder> decoder_;
  std::optional<OpeningWriter> opener_;
  std::array<std::uint8_t, 4> magic_{};
  std::size_t magic_fill_;
};

util::Result<ExtractSummary> unpack_bytes(std::span<const std::uint8_t> bytes, std::string_view combo_key,
                                          const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes,
                                          bool expect_magic) {
  Unpacker unpacker(combo_key, target_dir, max_unpacked_bytes, expect_magic);
  if (auto st = unpacker.write(bytes); !st) return st.error();
  return unpacker.finish();
}

}  // namespace

CompressionSettings archive_compression(std::optional<std::size_t> tar_bytes) {
  CompressionSettings s;
  if (tar_bytes && *tar_bytes <= LEVEL_19_LIMIT) {
    s.level = *tar_bytes <= SMALL_ARCHIVE_LIMIT ? SMALL_ARCHIVE_LEVEL : ARCHIVE_COMPRESSION_LEVEL;
    s.hash_log = SMALL_HASH_LOG;
    s.chain_log = SMALL_CHAIN_LOG;
    return s;
  }
  s.level = LARGE_ARCHIVE_LEVEL;
  s.window_log = LARGE_WINDOW_LOG;
  s.hash_log = LARGE_HASH_LOG;
  s.chain_log = LARGE_CHAIN_LOG;
  return s;
}

// tar layer → (held first MiB) → zstd → cipher → destination. The stages
// point at each other, so they live at one fixed address.
struct ArchiverV1::Pipeline {
  std::string combo_key;
  ByteSink destination;
  std::vector<std::uint8_t> held;  // the stream's start, until the level is known
  std::optional<SealingWriter> sealer;
  std::optional<ZstdEncoder> encoder;
  tar::StreamWriter tar{[this](std::span<const std::uint8_t> bytes) { return put(bytes); }};
  bool finished = false;

  // The key is checked before anything is written.
  util::Status start(std::optional<std::size_t> tar_bytes) {
    auto sealer_or = SealingWriter::create(combo_key, destination);
    if (!sealer_or) return sealer_or.error();
    sealer.emplace(std::move(*sealer_or));
    auto encoder_or =
        ZstdEncoder::create(archive_compression(tar_bytes), tar_bytes,
                            [this](std::span<const std::uint8_t> compressed) { return sealer->write(compressed); });
    if (!encoder_or) return encoder_or.error();
    encoder.emplace(std::move(*encoder_or));
    const auto* magic = reinterpret_cast<const std::uint8_t*>(ARCHIVE_MAGIC_V1.data());
    if (auto st = destination({magic, ARCHIVE_MAGIC_V1.size()}); !st) return st;
    util::Status st = encoder->write(held);
    std::vector<std::uint8_t>().swap(held);
    return st;
  }

  util::Status put(std::span<const std::uint8_t> bytes) {
    if (!encoder) {
      if (held.size() + bytes.size() <= LEVEL_19_LIMIT) {
        held.insert(held.end(), bytes.begin(), bytes.end());
        return util::ok_status();
      }
      if (auto st = start(std::nullopt); !st) return st;
    }
    return encoder->write(bytes);
  }
};

util::Result<ArchiverV1> ArchiverV1::create(std::string combo_key, ByteSink destination) {
  auto z = deps::zstd();
  if (!z) return std::move(z).take_error();
  ArchiverV1 archiver;
  archiver.p_ = std::make_unique<Pipeline>();
  archiver.p_->combo_key = std::move(combo_key);
  archiver.p_->destination = std::move(destination);
  return archiver;
}

ArchiverV1::ArchiverV1(ArchiverV1&&) noexcept = default;
ArchiverV1& ArchiverV1::operator=(ArchiverV1&&) noexcept = default;
ArchiverV1::~ArchiverV1() = default;

util::Status ArchiverV1::add_file(std::string_view path, std::string_view bytes) {
  if (!p_ || p_->finished) return spent();
  // A refused path writes nothing, and the archive goes on; any later
  // failure leaves the stream cut short, and nothing more may follow it.
  if (auto name = tar::archive_path(path); !name) return std::move(name).take_error();
  util::Status st = p_->tar.add_file(path, bytes, now_seconds());
  if (!st) p_->finished = true;
  return st;
}

util::Status ArchiverV1::finish() {
  if (!p_ || p_->finished) return spent();
  p_->finished = true;
  if (auto st = p_->tar.finish(); !st) return st;
  if (!p_->encoder) {
    if (auto st = p_->start(p_->held.size()); !st) return st;
  }
  if (auto st = p_->encoder->finish(); !st) return st;
  return p_->sealer->finish();
}

ByteSink fd_sink(int fd) {
  return [fd](std::span<const std::uint8_t> data) -> util::Status {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error{std::string("could not write the archive: ") + std::strerror(errno)};
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return util::ok_status();
  };
}

util::Result<ExtractSummary> unpack(std::span<const std::uint8_t> archive, std::string_view combo_key,
                                    const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  if (archive.size() < ARCHIVE_MAGIC_V1.size()) return too_short();
  return unpack_bytes(archive, combo_key, target_dir, max_unpacked_bytes, /*expect_magic=*/true);
}

util::Result<ExtractSummary> unpack_v1(std::span<const std::uint8_t> payload, std::string_view combo_key,
                                       const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  return unpack_bytes(payload, combo_key, target_dir, max_unpacked_bytes, /*expect_magic=*/false);
}

util::Result<ExtractSummary> unpack_fd(int fd, std::string_view combo_key, const std::filesystem::path& target_dir,
                                       std::uint64_t max_unpacked_bytes) {
  Unpacker unpacker(combo_key, target_dir, max_unpacked_bytes, /*expect_magic=*/true);
  std::vector<std::uint8_t> piece(READ_PIECE);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error{std::string("could not read the archive: ") + std::strerror(errno)};
    if (n == 0) break;
    if (auto st = unpacker.write(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n))); !st) {
      return st.error();
    }
  }
  return unpacker.finish();
}

util::Result<ExtractSummary> unpack_file(const std::filesystem::path& archive_path, std::string_view combo_key,
                                         const std::filesystem::path& target_dir, std::uint64_t max_unpacked_bytes) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error{"could not open " + archive_path.string() + ": " + std::strerror(errno)};
  auto result = unpack_fd(fd, combo_key, target_dir, max_unpacked_bytes);
  ::close(fd);
  if (!result && result.error().message.starts_with("could not read the archive: ")) {
    return util::Error{"could not read " + archive_path.string() + ": " +
                       result.error().message.substr(std::strlen("could not read the archive: "))};
  }
  return result;
}

}  // namespace vantelo::report_archive
