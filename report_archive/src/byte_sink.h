#pragma once
// The destination of a byte stream written piece by piece.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vantelo/util/result.h"

namespace vantelo::report_archive {

// Where streamed bytes go, piece by piece and in order; an error stops the
// stream that feeds it.
using ByteSink = std::function<util::Status(std::span<const std::uint8_t>)>;

// A sink that appends to `out`, which must outlive it.
inline ByteSink vector_sink(std::vector<std::uint8_t>& out) {
  return [&out](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return util::ok_status();
  };
}

}  // namespace vantelo::report_archive
