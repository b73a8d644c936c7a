/*
 * Runs a ZstdDecoder over input held in memory; a failure at any step returns that error and drops
 * the output gathered so far.
 */
#include "bounded_decompress.h"

#include "zstd_stream.h"

namespace vantelo::report_archive {

util::Result<std::vector<std::uint8_t>> zstd_decompress_bounded(std::span<const std::uint8_t> compressed,
                                                                std::uint64_t max_output) {
  std::vector<std::uint8_t> out;
  // The decoder's sink refers to `out`, so `out` is declared first and outlives it.
  auto decoder = ZstdDecoder::create(max_output, vector_sink(out));
  if (!decoder) return std::move(decoder).take_error();
  if (auto st = decoder->write(compressed); !st) return st.error();
  if (auto st = decoder->finish(); !st) return st.error();
  return out;
}

}  // namespace vantelo::report_archive
