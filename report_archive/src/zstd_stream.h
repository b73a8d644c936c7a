#pragma once
// zstd compression into one frame and decompression, over the run-time
// loaded libzstd (lib/deps.h): whole in-memory buffers, or streamed piece by
// piece into a ByteSink with memory that does not grow with the data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "byte_sink.h"
#include "vantelo/util/result.h"

namespace vantelo::report_archive {

// How one input is compressed. Whatever the settings, the output is a single
// standard zstd frame.
struct CompressionSettings {
  int level = 19;
  // 0: compress on the calling thread. N > 0: zstd's own N worker threads
  // compress slices of the input in parallel while the caller waits. Ignored
  // (single-threaded) when the loaded libzstd was built without threads.
  // One-shot compression only.
  int workers = 0;
  // With workers: the input is cut into jobs of this many bytes (zstd's
  // minimum is 512 KiB); 0 lets zstd choose, which at high levels means
  // jobs far larger than a report, i.e. one job and no parallelism.
  std::size_t job_bytes = 0;
  // Base-2 logarithms of zstd's window (the distance a match may reach
  // back), its hash table and its chain table (entries of 4 bytes); 0 leaves
  // one to the level. When the input's size is known zstd shrinks all three
  // to fit it; when it is not, the level's own values apply, and at level 19
  // those are an 8 MiB window and ~80 MiB of tables.
  int window_log = 0;
  int hash_log = 0;
  int chain_log = 0;
};

// Compresses `input` into one frame. The input's size is given to zstd before
// it starts (the frame header records it), so zstd sizes its window and
// tables to the input rather than to the level's maximum.
util::Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> input,
                                                      const CompressionSettings& settings);

// Decompresses every zstd frame in `compressed`; input that ends inside a
// frame is an error. A single frame that records its size is decompressed
// straight into a buffer of that size.
util::Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> compressed);

struct ZstdContexts;

// One zstd frame written piece by piece: what write() is given is
// compressed as zstd's buffers fill and handed to the sink in pieces of at
// most ZSTD_CStreamOutSize() (128 KiB) bytes. Memory: the window and the
// tables of the settings, plus one output buffer, whatever the input's size.
// Not thread-safe.
class ZstdEncoder {
 public:
  // `pledged_size`: the exact number of bytes write() will be given in all;
  // the frame header records it and zstd fits its tables to it. Without it
  // the header records no size (decoders, the zstd tool too, read such
  // frames as they come).
  static util::Result<ZstdEncoder> create(const CompressionSettings& settings,
                                          std::optional<std::uint64_t> pledged_size, ByteSink sink);
  ZstdEncoder(ZstdEncoder&&) noexcept;
  ZstdEncoder& operator=(ZstdEncoder&&) noexcept;
  ~ZstdEncoder();

  util::Status write(std::span<const std::uint8_t> input);
  // Ends the frame and flushes it into the sink; the encoder is spent.
  util::Status finish();

 private:
  ZstdEncoder() = default;
  std::unique_ptr<ZstdContexts> z_;
  std::vector<std::uint8_t> out_;
  ByteSink sink_;
};

// Decompression of zstd frames piece by piece, into a sink, with a bound on
// the total output: an archive from outside may expand a few kilobytes into
// gigabytes, and its header may claim any size; neither is trusted. Memory:
// the frame's window (at most 2^WINDOW_LOG_MAX bytes; larger windows are
// refused) and one output buffer.
class ZstdDecoder {
 public:
  // Frames that need a larger window are refused ("Frame requires too much
  // memory for decoding"). The archiver writes windows of at most 2 MiB; the
  // zstd tool's own -19 uses 8 MiB.
  static constexpr int WINDOW_LOG_MAX = 24;

  // Fails with "the unpacked archive would exceed N bytes" as soon as the
  // output passes `max_output`.
  static util::Result<ZstdDecoder> create(std::uint64_t max_output, ByteSink sink);
  ZstdDecoder(ZstdDecoder&&) noexcept;
  ZstdDecoder& operator=(ZstdDecoder&&) noexcept;
  ~ZstdDecoder();

  util::Status write(std::span<const std::uint8_t> input);
  // Fails when no input came at all or the input ended inside a frame.
  util::Status finish();

 private:
  ZstdDecoder() = default;
  std::unique_ptr<ZstdContexts> z_;
  std::vector<std::uint8_t> out_;
  ByteSink sink_;
  std::uint64_t max_output_ = 0;
  std::uint64_t produced_ = 0;
  bool any_input_ = false;
  // 0 after a call means a frame has just been completed and flushed.
  std::size_t last_ = 0;
};

}  // namespace vantelo::report_archive
