#include "flamegraph/postprocess.h"

#include <algorithm>

namespace vantelo::memtrack {
namespace {

// The three masking characters in UTF-8.
constexpr std::string_view SPACE_MARK = "\xE1\x8B\xA4";      // U+12E4
constexpr std::string_view SEMICOLON_MARK = "\xEF\xBC\x9B";  // U+FF1B
constexpr std::string_view SOURCE_MARK = "\xE2\xA0\x80";     // U+2800
constexpr std::string_view NO_BREAK_SPACE = "\xC2\xA0";      // U+00A0

}  // namespace

std::string unmask_source_text(std::string_view svg) {
  std::string out;
  out.reserve(svg.size());
  std::size_t i = 0;
  while (i < svg.size()) {
    // All three marks are three bytes long and start with a byte >= 0xE0,
    // which never occurs inside another character's encoding.
    const std::size_t lead = svg.find_first_of("\xE1\xE2\xEF", i);
    if (lead == std::string_view::npos) break;
    out.append(svg.substr(i, lead - i));
    const std::string_view here = svg.substr(lead, 3);
    if (here == SPACE_MARK) {
      out += NO_BREAK_SPACE;
    } else if (here == SEMICOLON_MARK) {
      out += ';';
    } else if (here != SOURCE_MARK) {
      out += svg[lead];
      i = lead + 1;
      continue;
    }
    i = lead + 3;
  }
  out.append(svg.substr(std::min(i, svg.size())));
  return out;
}

}  // namespace vantelo::memtrack
