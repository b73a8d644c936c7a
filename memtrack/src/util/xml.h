#pragma once
// Escaping text for XML and SVG documents.
#include <string>
#include <string_view>

namespace vantelo::memtrack {

// The entity for a character that XML text and attribute values must escape,
// or nullptr.
constexpr const char* xml_entity(char32_t c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return nullptr;
  }
}

inline void append_xml_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (const char* entity = xml_entity(static_cast<unsigned char>(c))) {
      out += entity;
    } else {
      out += c;
    }
  }
}

inline std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_escaped(out, text);
  return out;
}

}  // namespace vantelo::memtrack
