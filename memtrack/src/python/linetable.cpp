#include "python/linetable.h"

#include <algorithm>
#include <limits>

namespace vantelo::memtrack {
namespace {

constexpr int64_t kMaxI32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMinI32 = std::numeric_limits<int32_t>::min();

int32_t saturating_add(int32_t a, int64_t b) { return static_cast<int32_t>(std::clamp(a + b, kMinI32, kMaxI32)); }

// Kinds of a location-table entry (bits 3-6 of its start byte).
constexpr unsigned kKindOneLine0 = 10;  // 10, 11, 12: line delta 0, 1, 2
constexpr unsigned kKindOneLine2 = 12;
constexpr unsigned kKindNoColumns = 13;  // signed varint line delta
constexpr unsigned kKindLong = 14;       // signed varint line delta, then columns
constexpr unsigned kKindNoLine = 15;     // no line at all
constexpr uint8_t kEntryStart = 0x80;

// Reads an unsigned varint of the location table (6 bits per byte, least
// significant group first, bit 6 = more bytes follow) starting at `i`.
// Stops at the end of the table; bits beyond the 32nd are dropped, as a
// well-formed table never has them.
uint32_t read_varint(std::span<const uint8_t> table, size_t i) {
  uint32_t value = 0;
  unsigned shift = 0;
  while (i < table.size()) {
    const uint8_t b = table[i++];
    if (shift < 32) value |= static_cast<uint32_t>(b & 63) << shift;
    if ((b & 64) == 0) break;
    shift += 6;
  }
  return value;
}

int64_t read_signed_varint(std::span<const uint8_t> table, size_t i) {
  const uint32_t u = read_varint(table, i);
  const int64_t magnitude = u >> 1;
  return (u & 1) ? -magnitude : magnitude;
}

}  // namespace

std::optional<int32_t> get_line_number_39(std::span<const uint8_t> table, int32_t function_line_number,
                                          int32_t byte_offset) {
  int32_t line = function_line_number;
  int64_t address = 0;
  for (size_t i = 0; i + 1 < table.size(); i += 2) {
    address = std::min<int64_t>(address + table[i], kMaxI32);
    if (address > byte_offset) break;
    line = saturating_add(line, static_cast<int8_t>(table[i + 1]));
  }
  return line;
}

std::optional<int32_t> get_line_number_310(std::span<const uint8_t> table, int32_t function_line_number,
                                           int32_t byte_offset, MissingLine missing) {
  if (byte_offset < 0) return function_line_number;
  constexpr int8_t kNoLineDelta = -128;
  int32_t line = function_line_number;
  int64_t end = 0;
  for (size_t i = 0; i + 1 < table.size(); i += 2) {
    end += table[i];
    const auto delta = static_cast<int8_t>(table[i + 1]);
    if (delta != kNoLineDelta) line = saturating_add(line, delta);
    // Ranges are consecutive from offset 0, so the first one that ends past
    // the offset holds it; an empty range only moves the line.
    if (byte_offset < end) {
      if (delta == kNoLineDelta && missing == MissingLine::None) return std::nullopt;
      return line;
    }
  }
  return std::nullopt;
}

std::optional<int32_t> get_line_number_311(std::span<const uint8_t> table, int32_t function_line_number,
                                           int32_t byte_offset, MissingLine missing) {
  if (byte_offset < 0) return function_line_number;
  int32_t line = function_line_number;
  int64_t start = 0;
  size_t i = 0;
  // The first byte is an entry start by construction; later entries are
  // found by their start bit, which no varint byte carries (varint bytes are
  // below 0x80), so columns never need decoding.
  while (i < table.size()) {
    const uint8_t first = table[i];
    const unsigned kind = (first >> 3) & 15;
    const int64_t end = start + ((first & 7) + 1) * 2;
    if (kind == kKindNoColumns || kind == kKindLong) {
      line = saturating_add(line, read_signed_varint(table, i + 1));
    } else if (kind >= kKindOneLine0 && kind <= kKindOneLine2) {
      line = saturating_add(line, kind - kKindOneLine0);
    }
    // An entry without a line leaves `line` at the one before it.
    if (byte_offset < end) {
      if (kind == kKindNoLine && missing == MissingLine::None) return std::nullopt;
      return line;
    }
    start = end;
    do {
      ++i;
    } while (i < table.size() && (table[i] & kEntryStart) == 0);
  }
  return std::nullopt;
}

std::optional<int32_t> Linetable::get_line_number(int32_t byte_offset, MissingLine missing) const {
  switch (format) {
    case LinetableFormat::Lnotab:
      return get_line_number_39(table, function_line_number, byte_offset);
    case LinetableFormat::Locations:
      return get_line_number_311(table, function_line_number, byte_offset, missing);
    case LinetableFormat::Ranges:
      return get_line_number_310(table, function_line_number, byte_offset, missing);
  }
  return std::nullopt;
}

}  // namespace vantelo::memtrack
