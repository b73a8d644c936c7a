#pragma once
// Writing SVG documents by hand, shared by every drawing of the report (the
// flamegraphs and the thread charts). Everything appends to the caller's
// string, so a drawing of tens of thousands of elements is one buffer.
//
// Numbers are written as short as they can be: a large flamegraph has
// several per frame. Text goes through append_text, so any input gives a
// well-formed document.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantelo::memtrack::svg {

// `value` in fixed notation with at most `decimals` digits after the point;
// trailing zeros and a bare point are dropped and "-0" is written "0"
// ("12.50" -> "12.5", "3.00" -> "3").
void append_number(std::string& out, double value, int decimals = 2);
std::string number(double value, int decimals = 2);

void append_integer(std::string& out, std::uint64_t value);

// Text for an element or an attribute value: XML's five special characters
// as entities; bytes that are not UTF-8 and characters XML cannot hold
// (most control characters) as U+FFFD.
void append_text(std::string& out, std::string_view text);
std::string text(std::string_view text);

// A JSON string literal (quotes included) for data inside a CDATA section:
// '"', '\\' and tab, line feed and carriage return escaped; bytes that are
// not UTF-8 and characters XML cannot hold as U+FFFD, as append_text does; a
// '>' that would close the section ("]]>") escaped as \u003e. Every other
// character is copied, so the text stays readable (and searchable) in the
// file.
void append_script_string(std::string& out, std::string_view text);

// ` name="value"`, the value written by append_number or append_text.
void append_attribute(std::string& out, std::string_view name, double value, int decimals = 2);
void append_text_attribute(std::string& out, std::string_view name, std::string_view value);

}  // namespace vantelo::memtrack::svg
