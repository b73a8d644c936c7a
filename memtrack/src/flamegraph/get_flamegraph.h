#pragma once
// Driving the flamegraph renderer with the profiler's settings, in one
// rendering pass (subtitle and unmasked source text included).
//
// Pure apart from the renderer; callable from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "flamegraph/flamegraph.h"
#include "vantelo/util/result.h"

namespace vantelo::memtrack {

// Renders lines with options. With post_process, the subtitle (when one is
// given) is drawn and source-line masks are drawn unmasked
// (Options::source_marks); without it the options are used as they are, and
// the graph has no subtitle unless the options set one. A renderer failure
// is an error with the renderer's text.
util::Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines, bool post_process,
                                                      const flamegraph::Options& options,
                                                      const std::optional<std::string>& subtitle);

// The renderer's settings for the profiler's flamegraphs: title (with
// ", Reversed" for the reversed flavour, whose root is the innermost frame),
// no subtitle (get_flamegraph_with_options adds it), count_name, monospace font at
// 16, frame height 22, minimum frame width 0.2, root at the top, colour by
// width. A count name of "MiB" means the counts are bytes: tooltips then show
// them converted ("50.0 MiB"), while the SVG's raw counts stay bytes.
flamegraph::Options flamegraph_options(bool reversed, std::string_view title, std::string_view count_name);

// get_flamegraph_with_options with flamegraph_options(...) and the subtitle.
util::Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed, std::string_view title,
                                         std::string_view subtitle, std::string_view count_name, bool post_process);

}  // namespace vantelo::memtrack
