/*
 * Draws stack lines as an SVG flamegraph through the memtrack renderer. get_flamegraph fills in
 * the fixed look and passes on to get_flamegraph_with_options, which renders and then
 * post-processes on request.
 */
#include "performance/report/flamegraph_adapter.h"

#include "memtrack/src/flamegraph/postprocess.h"

namespace vantelo::performance::flamegraph_adapter {

std::string LineCacher::get_source_line(std::string_view, std::uint32_t) { return {}; }

util::Result<std::string> get_flamegraph(const std::vector<std::string>& lines, bool reversed, const std::string& title,
                                         const std::string& subtitle, const std::string& count_name,
                                         bool post_process) {
  memtrack::flamegraph::Options options;
  options.title = reversed ? title + ", Reversed" : title;
  // The renderer draws only a placeholder, and post-processing puts the real subtitle in its
  // place. Without post-processing the options get no subtitle here, and the argument has no
  // effect.
  if (post_process) options.subtitle = std::string(memtrack::SUBTITLE_PLACEHOLDER);
  options.count_name = count_name;
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = 0.2;
  options.reverse_stack_order = reversed;
  options.inverted = true;
  options.colour_by_width = true;
  return get_flamegraph_with_options(lines, post_process, std::move(options), subtitle);
}

util::Result<std::string> get_flamegraph_with_options(const std::vector<std::string>& lines, bool post_process,
                                                      memtrack::flamegraph::Options options,
                                                      const std::optional<std::string>& subtitle) {
  util::Result<std::string> svg = memtrack::flamegraph::render(lines, options);
  // A failed render returns here, carrying only its message, so post-processing always receives a
  // finished SVG.
  if (!svg.ok()) return util::Error::of(svg.error().message);
  if (!post_process) return svg;
  return memtrack::postprocess_flamegraph_svg(svg.value(), subtitle);
}

}  // namespace vantelo::performance::flamegraph_adapter
