#pragma once
// Text rewrites applied to a rendered flamegraph.
//
// Call stacks rendered with source lines mask three things so that the
// renderer's input stays parsable: a space of source text is U+12E4, a ";" of
// source text is U+FF1B (so it does not split frames), and each source-line
// frame starts with U+2800. Once the SVG is drawn these are undone on the
// document text. The renderer writes frame names as plain escaped text, so the
// rewrites reach them; the renderer's own markup and script are ASCII and are
// never touched.
#include <optional>
#include <string>
#include <string_view>

#include "src/util/result.h"

namespace vantelo::memtrack {

// Set as the renderer's subtitle, then replaced by the real one.
inline constexpr std::string_view SUBTITLE_PLACEHOLDER = "__ORV-SUBTITLE-HERE__";

// Replaces every placeholder with the subtitle. The subtitle is XML-escaped
// on the way in, so a subtitle with "<" or "&" cannot break the document.
std::string insert_subtitle(std::string_view svg, std::string_view subtitle);

// Undoes the masking of source lines in one pass: U+FF1B becomes ";", U+12E4
// becomes U+00A0 (a no-break space, so indentation survives in the SVG) and
// U+2800 is deleted. Bytes that are not part of these characters are copied
// unchanged.
std::string unmask_source_text(std::string_view svg);

// The whole rewrite: fails unless svg is UTF-8, then inserts the subtitle
// (when given) and unmasks source text.
util::Result<std::string> postprocess_flamegraph_svg(std::string_view svg, const std::optional<std::string>& subtitle);

}  // namespace vantelo::memtrack
