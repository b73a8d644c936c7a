#include "memtrack/src/flamegraph/get_flamegraph.h"

#include "memtrack/src/flamegraph/postprocess.h"

namespace vantelo::memtrack {

util::Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines, bool post_process,
                                                      const flamegraph::Options& options,
                                                      const std::optional<std::string>& subtitle) {
  util::Result<std::string> svg = flamegraph::render(lines, options);
  if (!svg || !post_process) return svg;
  return postprocess_flamegraph_svg(*svg, subtitle);
}

flamegraph::Options flamegraph_options(bool reversed, std::string_view title, std::string_view count_name,
                                       bool post_process) {
  flamegraph::Options options;
  options.title = title;
  if (reversed) options.title += ", Reversed";
  if (post_process) options.subtitle = std::string(SUBTITLE_PLACEHOLDER);
  options.count_name = count_name;
  if (count_name == "MiB") options.format_count = flamegraph::format_mib;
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
  return get_flamegraph_with_options(lines, post_process, flamegraph_options(reversed, title, count_name, post_process),
                                     std::string(subtitle));
}

}  // namespace vantelo::memtrack
