/*
 * Builds SVG text by appending to a caller's string. Numbers are formatted in a stack buffer and
 * trimmed there before they are copied out. Text is decoded one UTF-8 character at a time, and
 * each character is replaced, escaped or copied from its source bytes. The attribute writers put a
 * name and quotes around these two paths.
 */
#include "util/svg.h"

#include <charconv>

#include "vantelo/util/utf8.h"

namespace vantelo::memtrack::svg {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

const char* entity_of(char32_t c) {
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

}  // namespace

void append_number(std::string& out, double value, int decimals) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  std::string_view digits(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  // Only digits after a point may be trimmed: "100" written with 0 decimals has no point and must
  // keep its zeros.
  if (digits.find('.') != std::string_view::npos) {
    while (digits.back() == '0') digits.remove_suffix(1);
    if (digits.back() == '.') digits.remove_suffix(1);
  }
  // Has to follow the trimming: -0.001 with 2 decimals is first "-0.00", then "-0", and only then
  // matches.
  if (digits == "-0") digits = "0";
  out += digits;
}

std::string number(double value, int decimals) {
  std::string out;
  append_number(out, value, decimals);
  return out;
}

void append_integer(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const util::DecodedChar c = util::decode_utf8(text, i);
    if (!c.valid || !allowed_in_xml(c.code_point)) {
      out += REPLACEMENT_CHARACTER;
    } else if (const char* entity = entity_of(c.code_point)) {
      out += entity;
    } else {
      out.append(text.data() + i, c.length);
    }
    // Advances after invalid input too, so the loop ends only if decode_utf8 reports a nonzero
    // length there.
    i += c.length;
  }
}

void append_script_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const util::DecodedChar c = util::decode_utf8(text, i);
    // Runs before the escapes, so tab, line feed and carriage return are the only characters below
    // 0x20 that reach them.
    if (!c.valid || !allowed_in_xml(c.code_point)) {
      out += REPLACEMENT_CHARACTER;
    } else if (c.code_point == '"' || c.code_point == '\\') {
      out += '\\';
      out += static_cast<char>(c.code_point);
    } else if (c.code_point == '\t') {
      out += "\\t";
    } else if (c.code_point == '\n') {
      out += "\\n";
    } else if (c.code_point == '\r') {
      out += "\\r";
    } else if (c.code_point == '>' && out.ends_with("]]")) {
      out += "\\u003e";
    } else {
      out.append(text.data() + i, c.length);
    }
    i += c.length;
  }
  out += '"';
}

std::string text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_text(out, text);
  return out;
}

void append_attribute(std::string& out, std::string_view name, double value, int decimals) {
  out += ' ';
  out += name;
  out += "=\"";
  append_number(out, value, decimals);
  out += '"';
}

void append_text_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_text(out, value);
  out += '"';
}

}  // namespace vantelo::memtrack::svg
