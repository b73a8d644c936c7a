#pragma once
// The masks of source text in flamegraph frame names.
//
// Call stacks rendered with source lines mask three things so that the
// renderer's input stays parsable: a space of source text is U+12E4, a ";" of
// source text is U+FF1B (so it does not split frames), and each source-line
// frame starts with U+2800. The renderer undoes them on each frame name as it
// writes it (Options::source_marks).
#include <string>
#include <string_view>

namespace vantelo::memtrack {

// Undoes the masking of source lines in one pass: U+FF1B becomes ";", U+12E4
// becomes U+00A0 (a no-break space, so indentation survives in the SVG) and
// U+2800 is deleted. Bytes that are not part of these characters are copied
// unchanged.
std::string unmask_source_text(std::string_view text);

}  // namespace vantelo::memtrack
