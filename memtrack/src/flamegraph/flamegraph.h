#pragma once
// A flamegraph SVG renderer. Everything a caller needs in the document is
// passed in Options and written in one pass; nothing rewrites the text
// afterwards.
//
// Input: collapsed-stack lines, "outer;middle;inner 123": the frames of one
// call stack, outermost first, separated by ";", then one space and a count in
// decimal. Output: one self-contained SVG document with an embedded script
// (click to zoom, regular-expression search, details on hover).
//
// The document's shape is part of the contract, because pages and tests read
// it:
// - the frames are data, drawn by the document's script when it loads: a
//   JSON object in <script type="application/json" id="frame-data"> holds
//   each distinct frame name once (with its detail, class and colour; the
//   file of each detail once too) and each frame as four numbers (see
//   script.h), so a frame costs about ten bytes however long its name;
//   names are JSON string text there, escaped only where JSON or XML must
//   (svg::append_script_string), so they can be found in the file as they
//   read;
// - once drawn, each frame is a <g> (with its class, if any) holding a
//   <title> "name (count, share%)" (and, on a second line, its detail), a
//   <rect> and, when it fits, a <text>, inside an inner <svg id="frames">
//   that is the last child of the document, so the document ends with
//   "</svg></svg>" (or with Options::document_end in its place);
// - the title is <text id="title">, the subtitle <text id="subtitle">; they,
//   the controls and the document's size are plain SVG, drawn without the
//   script;
// - a frame's rectangle takes its colour from a fill attribute (not an inline
//   style), so stylesheet rules on a frame class can override it;
// - the click handler calls the global function zoom(g) by name, so a later
//   script may replace it.
// Any text reaching the document is valid UTF-8 XML: invalid UTF-8 and
// characters XML forbids become U+FFFD.
//
// Pure and thread-compatible: render() touches no global state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantelo/util/result.h"

namespace vantelo::memtrack::flamegraph {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

struct Options {
  std::string title = "Flame Graph";
  // Drawn below the title when set.
  std::optional<std::string> subtitle;
  // The unit shown after counts in tooltips ("600 samples").
  std::string count_name = "samples";
  // Counts are bytes, shown in MiB with one decimal ("50.0 MiB" rather than
  // "52428800 MiB"; count_name is then not used). Only the display changes:
  // the frames keep their raw counts.
  bool counts_are_bytes = false;
  std::string font_type = "Verdana";
  double font_size = 12;
  // Average glyph width as a share of the font size; used to cut texts.
  double font_width = 0.59;
  double frame_height = 16;
  // Frames narrower than this many pixels are left out, with their callees.
  double min_width = 0.1;
  double image_width = 1200;
  // Innermost frame first: the innermost function becomes the root.
  bool reverse_stack_order = false;
  // Icicle: the root at the top and callees below it.
  bool inverted = false;
  // The colour of a frame follows its width (wider is redder) instead of a
  // hash of its name.
  bool colour_by_width = false;
  // Flame chart: every input line is its own column, drawn in reverse input
  // order (the last line leftmost); identical stacks are not aggregated and
  // nothing is sorted. A frame continues across neighbouring columns while
  // its whole path from the root is the same, so a function that runs for a
  // while is one bar.
  bool flame_chart = false;
  // Draw stacks in input order instead of sorting them by frame names; then
  // only neighbouring stacks share their common frames.
  bool no_sort = false;
  // A flat background instead of the default gradient.
  std::optional<Rgb> background;
  // Per-function attributes: lines of a frame name, then tab-separated
  // key=value pairs. "class=NAME" puts NAME on the <g> of every frame with
  // exactly that name; unknown keys and malformed lines are ignored.
  std::string function_attributes;
  // Whether a click zooms into a frame. Unset: on, except in flame-chart mode
  // (zooming a timeline to one column is never wanted).
  std::optional<bool> zoom_on_click;
  // Frame names hold the masks of source lines (Callstack::as_string; see
  // postprocess.h): names are drawn unmasked, so a source line shows its ";"
  // and its spaces as no-break spaces, and the source-line mark is dropped.
  // Texts are cut to fit after unmasking, as the script cuts them.
  bool source_marks = false;
  // Written in place of the "</svg></svg>" that closes the frame area and
  // the document, so a caller can add style or script after the frames; it
  // must close both elements itself. Empty: "</svg></svg>".
  std::string document_end;
};

// Renders the lines. Lines are "frames count"; blank lines and lines without a
// valid unsigned count are skipped. Fails with "No stack counts found" when no
// valid line remains.
util::Result<std::string> render(std::span<const std::string> lines, const Options& options);

}  // namespace vantelo::memtrack::flamegraph
