#pragma once
// Turns collapsed-stack lines into positioned frames; the SVG writer only
// draws what this produces.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flamegraph/flamegraph.h"

namespace vantelo::memtrack::flamegraph {

// One frame, in count units: it covers [start, start + count) of the total.
// name points into the caller's lines (or at the static "all").
struct FrameBox {
  std::string_view name;
  std::uint32_t depth = 0;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

struct Layout {
  // Pre-order: every frame comes after its caller, siblings left to right.
  // The root "all" frame (depth 0) covers the total and comes first.
  std::vector<FrameBox> frames;
  std::uint64_t total = 0;
  std::size_t skipped_lines = 0;
};

// Merges (or, in flame-chart mode, lines up) the stacks. Lines of count 0 draw
// nothing. Fails when no line has a valid count.
util::Result<Layout> layout_frames(std::span<const std::string> lines, const Options& options);

}  // namespace vantelo::memtrack::flamegraph
