#include "zstd_stream.h"

#include <memory>
#include <string>

#include "lib/deps.h"

namespace vantelo::report_archive {
namespace {

util::Error zstd_error(const deps::Zstd& z, std::size_t code, const char* what) {
  return util::Error{std::string(what) + ": " + z.get_error_name(code)};
}

// Above this, a frame that claims a larger content size is not trusted with
// a buffer of that size up front (the streaming path grows as data arrives).
constexpr unsigned long long MAX_PRESIZED_OUTPUT = 1ULL << 32;

}  // namespace

util::Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> input,
                                                      const CompressionSettings& settings) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  const deps::Zstd& z = **zr;
  auto free_cctx = [&z](ZSTD_CCtx* c) { z.free_cctx(c); };
  std::unique_ptr<ZSTD_CCtx, decltype(free_cctx)> cctx(z.create_cctx(), free_cctx);
  if (!cctx) return util::Error{"could not create the zstd encoder"};
  std::size_t rc = z.cctx_set_parameter(cctx.get(), ZSTD_c_compressionLevel, settings.level);
  if (z.is_error(rc)) return zstd_error(z, rc, "could not set the zstd compression level");
  if (settings.workers > 0) {
    // A libzstd built without threads refuses; it then compresses on this
    // thread, which gives the same frame format.
    rc = z.cctx_set_parameter(cctx.get(), ZSTD_c_nbWorkers, settings.workers);
    if (!z.is_error(rc) && settings.job_bytes > 0) {
      (void)z.cctx_set_parameter(cctx.get(), ZSTD_c_jobSize, static_cast<int>(settings.job_bytes));
    }
  }
  // The one-shot call pledges the input's size: the frame header records it,
  // and zstd shrinks its window and tables to fit.
  std::vector<std::uint8_t> out(z.compress_bound(input.size()));
  rc = z.compress2(cctx.get(), out.data(), out.size(), input.data(), input.size());
  if (z.is_error(rc)) return zstd_error(z, rc, "zstd compression failed");
  out.resize(rc);
  out.shrink_to_fit();
  return out;
}

util::Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> compressed) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  const deps::Zstd& z = **zr;
  if (compressed.empty()) return util::Error{"zstd decompression failed: no data"};
  auto free_dctx = [&z](ZSTD_DCtx* d) { z.free_dctx(d); };
  std::unique_ptr<ZSTD_DCtx, decltype(free_dctx)> dctx(z.create_dctx(), free_dctx);
  if (!dctx) return util::Error{"could not create the zstd decoder"};

  // One frame that records its size (what the archiver writes): decompress
  // straight into a buffer of that size, with no window buffer beside it.
  const unsigned long long content = z.get_frame_content_size(compressed.data(), compressed.size());
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR && content <= MAX_PRESIZED_OUTPUT) {
    const std::size_t frame = z.find_frame_compressed_size(compressed.data(), compressed.size());
    if (!z.is_error(frame) && frame == compressed.size()) {
      std::vector<std::uint8_t> out(static_cast<std::size_t>(content));
      std::size_t rc = z.decompress_dctx(dctx.get(), out.data(), out.size(), compressed.data(), compressed.size());
      if (z.is_error(rc)) return zstd_error(z, rc, "zstd decompression failed");
      if (rc != out.size()) return util::Error{"zstd decompression failed: content size mismatch"};
      return out;
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(compressed.size() * 4);
  const std::size_t chunk = z.dstream_out_size();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // 0 after a call means a frame has just been completed and flushed.
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    std::size_t used = out.size();
    out.resize(used + chunk);
    ZSTD_outBuffer ob{out.data() + used, chunk, 0};
    std::size_t before = in.pos;
    last = z.decompress_stream(dctx.get(), &ob, &in);
    out.resize(used + ob.pos);
    if (z.is_error(last)) return zstd_error(z, last, "zstd decompression failed");
    // All input consumed, output not full, frame not finished: truncated.
    if (last != 0 && in.pos == in.size && ob.pos < chunk && before == in.pos) {
      return util::Error{"zstd decompression failed: truncated data"};
    }
  }
  return out;
}

}  // namespace vantelo::report_archive
