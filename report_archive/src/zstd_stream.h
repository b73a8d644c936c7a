#pragma once
// zstd compression of a whole in-memory input into one frame, and
// whole-buffer decompression, over the run-time loaded libzstd (lib/deps.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantelo/util/result.h"

namespace vantelo::report_archive {

// How one input is compressed. Whatever the settings, the output is a single
// standard zstd frame that records the input's size.
struct CompressionSettings {
  int level = 19;
  // 0: compress on the calling thread. N > 0: zstd's own N worker threads
  // compress slices of the input in parallel while the caller waits. Ignored
  // (single-threaded) when the loaded libzstd was built without threads.
  int workers = 0;
  // With workers: the input is cut into jobs of this many bytes (zstd's
  // minimum is 512 KiB); 0 lets zstd choose, which at high levels means
  // jobs far larger than a report, i.e. one job and no parallelism.
  std::size_t job_bytes = 0;
};

// Compresses `input` into one frame. The input's size is given to zstd before
// it starts (the frame header records it), so zstd sizes its window and
// tables to the input rather than to the level's maximum: a small report
// needs a few MiB of tables at level 19, not ~90 MiB.
util::Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> input,
                                                      const CompressionSettings& settings);

// Decompresses every zstd frame in `compressed`; input that ends inside a
// frame is an error. A single frame that records its size is decompressed
// straight into a buffer of that size.
util::Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> compressed);

}  // namespace vantelo::report_archive
