#pragma once
// Streaming zstd compression into an in-memory buffer, and whole-buffer
// decompression, over the run-time loaded libzstd (lib/deps.h).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "result.h"

struct ZSTD_CCtx_s;

namespace vantelo::report_archive {

inline constexpr int ARCHIVE_COMPRESSION_LEVEL = 19;

// One zstd frame, written piecewise. Each write() compresses what it can and
// appends the output to the buffer; finish() ends the frame and hands over
// the buffer. Not thread-safe; move-only.
class ZstdEncoder {
 public:
  // Fails if libzstd cannot be loaded or the context cannot be created.
  static Result<ZstdEncoder> create(int level, std::size_t initial_capacity);

  ZstdEncoder(ZstdEncoder&&) noexcept = default;
  ZstdEncoder& operator=(ZstdEncoder&&) noexcept = default;
  ~ZstdEncoder();

  Status write(std::span<const std::uint8_t> bytes);
  // Ends the frame. The encoder is spent afterwards.
  Result<std::vector<std::uint8_t>> finish();

 private:
  struct FreeCctx {
    void operator()(ZSTD_CCtx_s* cctx) const;
  };
  ZstdEncoder() = default;
  Status run(std::span<const std::uint8_t> bytes, bool end);

  std::unique_ptr<ZSTD_CCtx_s, FreeCctx> cctx_;
  std::vector<std::uint8_t> out_;
};

// Decompresses every zstd frame in `compressed`; input that ends inside a
// frame is an error.
Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> compressed);

}  // namespace vantelo::report_archive
