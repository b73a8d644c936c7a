#include "zstd_stream.h"

#include <string>

#include "lib/deps.h"

namespace vantelo::report_archive {
namespace {

Error zstd_error(const deps::Zstd& z, std::size_t code, const char* what) {
  return Error{std::string(what) + ": " + z.get_error_name(code)};
}

}  // namespace

void ZstdEncoder::FreeCctx::operator()(ZSTD_CCtx_s* cctx) const {
  // An encoder only exists once the library has loaded.
  (*deps::zstd())->free_cctx(cctx);
}

ZstdEncoder::~ZstdEncoder() = default;

Result<ZstdEncoder> ZstdEncoder::create(int level, std::size_t initial_capacity) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  const deps::Zstd& z = **zr;
  ZstdEncoder enc;
  enc.cctx_.reset(z.create_cctx());
  if (!enc.cctx_) return Error{"could not create the zstd encoder"};
  std::size_t rc = z.cctx_set_parameter(enc.cctx_.get(), ZSTD_c_compressionLevel, level);
  if (z.is_error(rc)) return zstd_error(z, rc, "could not set the zstd compression level");
  enc.out_.reserve(initial_capacity);
  return enc;
}

Status ZstdEncoder::run(std::span<const std::uint8_t> bytes, bool end) {
  if (!cctx_) return Error{"zstd encoder already finished"};
  const deps::Zstd& z = **deps::zstd();
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  const std::size_t chunk = z.cstream_out_size();
  for (;;) {
    // Compress straight into the tail of the buffer: grow it by one output
    // chunk, let zstd fill part of it, and cut it back to what was written.
    std::size_t used = out_.size();
    out_.resize(used + chunk);
    ZSTD_outBuffer out{out_.data() + used, chunk, 0};
    std::size_t rc = z.compress_stream2(cctx_.get(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    out_.resize(used + out.pos);
    if (z.is_error(rc)) return zstd_error(z, rc, "zstd compression failed");
    // ZSTD_e_end returns 0 once the frame is complete; ZSTD_e_continue is
    // done when all input is consumed.
    if (end ? rc == 0 : in.pos == in.size) return ok_status();
  }
}

Status ZstdEncoder::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ok_status();
  return run(bytes, false);
}

Result<std::vector<std::uint8_t>> ZstdEncoder::finish() {
  Status st = run({}, true);
  if (!st) return std::move(st).take_error();
  cctx_.reset();
  return std::move(out_);
}

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> compressed) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  const deps::Zstd& z = **zr;
  auto free_dctx = [&z](ZSTD_DCtx* d) { z.free_dctx(d); };
  std::unique_ptr<ZSTD_DCtx, decltype(free_dctx)> dctx(z.create_dctx(), free_dctx);
  if (!dctx) return Error{"could not create the zstd decoder"};

  std::vector<std::uint8_t> out;
  out.reserve(compressed.size() * 4);
  const std::size_t chunk = z.dstream_out_size();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // 0 after a call means a frame has just been completed and flushed.
  std::size_t last = 1;
  if (compressed.empty()) return Error{"zstd decompression failed: no data"};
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
      return Error{"zstd decompression failed: truncated data"};
    }
  }
  return out;
}

}  // namespace vantelo::report_archive
