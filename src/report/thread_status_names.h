#pragma once
// How thread states look in the runtime report: names, colours and the CSS
// classes of timeline frames, and the fix-ups applied to every thread
// timeline SVG.
#include <cstdint>
#include <string>
#include <string_view>

#include "performance/timeline/thread_status.h"

namespace vantelo::performance {

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "CPU", "Waiting", "Uninterruptible wait", "Other", "Waiting for a CPU":
// legends and labels.
std::string_view get_display_name(ThreadStatus status);
// The innermost frame that stands for the state in call stacks (the
// collapsed-stack file "performance.prof").
std::string_view get_extended_name(ThreadStatus status);
// The same frame as graphs draw it: the marks are geometric shapes that every
// common font has (the extended names' hourglass is missing from the usual
// Linux fonts, and a browser draws it as an empty box).
std::string_view get_drawn_name(ThreadStatus status);
// Light blue on the CPU, light red queued for a CPU, light orange for every
// other kind of waiting.
Rgb get_color(ThreadStatus status);
// get_color as "#rrggbb" in lower-case hexadecimal.
std::string get_css_color(ThreadStatus status);
// The CSS class of a timeline frame with that state's extended name.
std::string_view get_frame_class(ThreadStatus status);

// Frames of timeline slices that have no call stack (drawn like the states).
inline constexpr std::string_view UNSTARTED_THREAD_FRAME = "▫ (Unstarted thread) ▫";
inline constexpr std::string_view FINISHED_THREAD_FRAME = "▪ (Finished thread) ▪";

// The renderer's per-function attribute list for thread timelines: one line
// per frame name above and per state's drawn name, "<name>\tclass=<class>\n".
std::string timeline_frame_attributes();

// Stands in every thread timeline SVG where the renderer would close the
// frame area and the document ("</svg></svg>"; the renderer writes it in their
// place, Options::document_end): styles the frame classes, gives the frames
// an arrow-shaped right end, and disables zooming on click. Built from
// get_css_color(Waiting), get_css_color(Running) and
// get_css_color(WaitingForCpu).
inline constexpr std::string_view EXTRA_CONTENT_FOR_TIMELINE_SVG =
    "\n</svg>\n"
    "<style type=\"text/css\">\n"
    ".waiting-frame rect { fill: #ffb264; }\n"
    ".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
    ".running-frame rect { fill: #b2b2ff; }\n"
    ".cpu-wait-frame rect { fill: #f08080; }\n"
    "#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, 10px) 100%, 0% "
    "100%); }\n"
    "#title { font-size: 18px !important; }\n"
    "</style>\n"
    "<script type=\"text/ecmascript\"><![CDATA[\n"
    "// Hacky disabling of built-in zoom() functionality:\n"
    "function zoom(obj) {}\n"
    "]]></script>\n"
    "</svg>\n";

// One flame-chart line for one kept timeline value, standing for
// `value_ms` milliseconds: "<frames>;<state> <ms>", or the unstarted or
// finished frame alone. `callstack_text` turns a call stack into its
// ";"-joined text (cleaned, with post-processing on), or into nothing for a
// stack that is not the program's: the state is then drawn alone.
template <class Callstack, class TextFn>
std::string timeline_value_line(const CallstackWithStatus<Callstack>& value, std::uint64_t value_ms,
                                TextFn&& callstack_text) {
  std::string line;
  if (const auto* sampled = value.as_sampled()) {
    line = callstack_text(*sampled->callstack);
    if (!line.empty()) line += ';';
    line += get_drawn_name(sampled->status);
  } else if (value.is_dead()) {
    line = FINISHED_THREAD_FRAME;
  } else {
    line = UNSTARTED_THREAD_FRAME;
  }
  line += ' ';
  line += std::to_string(value_ms);
  return line;
}

}  // namespace vantelo::performance
