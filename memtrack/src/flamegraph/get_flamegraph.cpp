/*
 * Builds the renderer's settings from the graph's direction and unit, then adds the subtitle and
 * unmasking to a copy of them before a single render call, whose error passes through unchanged.
 */
#include "flamegraph/get_flamegraph.h"

namespace vantelo::memtrack {

util::Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines, bool post_process,
                                                      const flamegraph::Options& options,
                                                      const std::optional<std::string>& subtitle) {
  if (!post_process) return flamegraph::render(lines, options);
  // Post-processing is part of the one rendering pass: the real subtitle
  // and unmasked source lines go straight into the document.
  flamegraph::Options with_source = options;
  with_source.source_marks = true;
  // An absent subtitle keeps the one in options; an empty string still replaces it.
  if (subtitle) with_source.subtitle = *subtitle;
  return flamegraph::render(lines, with_source);
}

flamegraph::Options flamegraph_options(bool reversed, std::string_view title, std::string_view count_name) {
  flamegraph::Options options;
  options.title = title;
  if (reversed) options.title += ", Reversed";
  options.count_name = count_name;
  // The match is exact: with "MiB" a count of 52428800 shows as "50.0 MiB", with "mib" as
  // "52428800 mib".
  options.counts_are_bytes = count_name == "MiB";
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = 0.2;
  options.reverse_stack_order = reversed;
  options.inverted = true;
  options.colour_by_width = true;
  return options;
}

util::Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed, std::string_view title,
                                         std::string_view subtitle, std::string_view count_name, bool post_process) {
  // The subtitle is passed as set even when empty, and is dropped when post_process is false.
  return get_flamegraph_with_options(lines, post_process, flamegraph_options(reversed, title, count_name),
                                     std::string(subtitle));
}

}  // namespace vantelo::memtrack
