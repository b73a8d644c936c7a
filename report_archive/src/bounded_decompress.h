#pragma once
// Decompression of archives that come from outside (downloaded, or handed to
// the unpack tool), with a bound on what they may expand to.
//
// A zstd frame can expand a few kilobytes into gigabytes, and its header may
// claim any size at all; neither is trusted. The output grows chunk by chunk
// and decompression stops with an error as soon as it would pass the bound,
// so at most about `max_output` bytes are ever held.
#include <cstdint>
#include <span>
#include <vector>

#include "vantelo/util/result.h"

namespace vantelo::report_archive {

// What an unpacked report may amount to unless the caller says otherwise:
// far more than any report (a large one is tens of MB), far less than a
// disk.
inline constexpr std::uint64_t DEFAULT_MAX_UNPACKED_BYTES = std::uint64_t{1} << 30;
// No bound: for archives this process wrote itself.
inline constexpr std::uint64_t UNBOUNDED = UINT64_MAX;

// Decompresses every zstd frame in `compressed`, like zstd_decompress, but
// fails with "the unpacked archive would exceed N bytes" once the output
// passes `max_output`.
util::Result<std::vector<std::uint8_t>> zstd_decompress_bounded(std::span<const std::uint8_t> compressed,
                                                                std::uint64_t max_output);

}  // namespace vantelo::report_archive
