#include "bounded_decompress.h"

#include <memory>
#include <string>

#include "lib/deps.h"

namespace vantelo::report_archive {

util::Result<std::vector<std::uint8_t>> zstd_decompress_bounded(std::span<const std::uint8_t> compressed,
                                                                std::uint64_t max_output) {
  auto zr = deps::zstd();
  if (!zr) return std::move(zr).take_error();
  const deps::Zstd& z = **zr;
  auto free_dctx = [&z](ZSTD_DCtx* d) { z.free_dctx(d); };
  std::unique_ptr<ZSTD_DCtx, decltype(free_dctx)> dctx(z.create_dctx(), free_dctx);
  if (!dctx) return util::Error{"could not create the zstd decoder"};
  if (compressed.empty()) return util::Error{"zstd decompression failed: no data"};

  std::vector<std::uint8_t> out;
  const std::size_t chunk = z.dstream_out_size();
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // 0 after a call means a frame has just been completed and flushed.
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    const std::size_t used = out.size();
    if (used > max_output) {
      return util::Error{"the unpacked archive would exceed " + std::to_string(max_output) + " bytes"};
    }
    // One byte beyond the bound is enough to know it is passed.
    const std::uint64_t remaining = max_output - used;
    const std::size_t room = remaining >= chunk ? chunk : static_cast<std::size_t>(remaining + 1);
    out.resize(used + room);
    ZSTD_outBuffer ob{out.data() + used, room, 0};
    const std::size_t before = in.pos;
    last = z.decompress_stream(dctx.get(), &ob, &in);
    out.resize(used + ob.pos);
    if (z.is_error(last)) {
      return util::Error{std::string("zstd decompression failed: ") + z.get_error_name(last)};
    }
    // All input consumed, output not full, frame not finished: truncated.
    if (last != 0 && in.pos == in.size && ob.pos < room && before == in.pos) {
      return util::Error{"zstd decompression failed: truncated data"};
    }
  }
  if (out.size() > max_output) {
    return util::Error{"the unpacked archive would exceed " + std::to_string(max_output) + " bytes"};
  }
  return out;
}

}  // namespace vantelo::report_archive
