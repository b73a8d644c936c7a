// Decoding of the three line table formats. The exhaustive comparison with the
// interpreters lives in tests/linetable; these cases pin the edges.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "memtrack/src/python/linetable.h"

namespace vantelo::memtrack {
namespace {

constexpr std::optional<int32_t> kNoLine = std::nullopt;

struct Probe {
  int32_t offset;
  std::optional<int32_t> line;
};

struct Case {
  const char* name;
  LinetableFormat format;
  std::vector<uint8_t> table;
  int32_t first_line;
  std::vector<Probe> probes;
  int line;
};

// Location-table entry start byte: bit 7, kind in bits 3-6, code units - 1.
constexpr uint8_t entry(unsigned kind, unsigned code_units) {
  return static_cast<uint8_t>(0x80 | (kind << 3) | (code_units - 1));
}

const std::vector<Case>& cases() {
  using enum LinetableFormat;
  static const std::vector<Case> all = {
      // co_lnotab: (address increment, signed line increment) pairs.
      {"lnotab empty", Lnotab, {}, 7, {{-1, 7}, {0, 7}, {1000, 7}}, __LINE__},
      {"lnotab two steps",
       Lnotab,
       {6, 1, 8, 1},
       10,
       {{0, 10}, {5, 10}, {6, 11}, {13, 11}, {14, 12}, {100, 12}},
       __LINE__},
      {"lnotab 255 is minus one", Lnotab, {2, 255}, 10, {{0, 10}, {2, 9}}, __LINE__},
      {"lnotab odd trailing byte ignored", Lnotab, {2, 1, 200}, 10, {{1, 10}, {2, 11}, {300, 11}}, __LINE__},
      {"lnotab before first instruction", Lnotab, {0, 3, 4, 1}, 10, {{-1, 10}, {0, 13}, {4, 14}}, __LINE__},
      // How the compiler splits an address jump of 300 and a line jump of 300.
      {"lnotab address over 255 split", Lnotab, {255, 0, 45, 1}, 1, {{254, 1}, {299, 1}, {300, 2}}, __LINE__},
      {"lnotab line over 127 split", Lnotab, {10, 127, 0, 127, 0, 46}, 5, {{9, 5}, {10, 305}}, __LINE__},
      {"lnotab line under -128 split", Lnotab, {4, 0x80, 0, 0xb8}, 500, {{3, 500}, {4, 300}}, __LINE__},
      {"lnotab line saturates", Lnotab, {2, 127, 2, 127}, INT_MAX - 130, {{2, INT_MAX - 3}, {4, INT_MAX}}, __LINE__},

      // 3.10 co_linetable: (range length, signed line increment) pairs, -128
      // for a range without a line.
      {"ranges empty", Ranges, {}, 7, {{-2, 7}, {0, kNoLine}}, __LINE__},
      {"ranges with a range without a line",
       Ranges,
       {4, 1, 2, 0x80, 4, 1},
       10,
       {{-2, 10}, {0, 11}, {3, 11}, {4, kNoLine}, {5, kNoLine}, {6, 12}, {9, 12}, {10, kNoLine}, {1000, kNoLine}},
       __LINE__},
      // How the compiler splits a line jump of 300 (empty ranges) and a
      // range of 300 bytes.
      {"ranges line over 127 split", Ranges, {0, 127, 0, 127, 2, 46}, 5, {{0, 305}, {1, 305}, {2, kNoLine}}, __LINE__},
      {"ranges line under -127 split", Ranges, {0, 0x81, 4, 0xb9}, 500, {{0, 302}, {3, 302}}, __LINE__},
      {"ranges length over 254 split",
       Ranges,
       {254, 1, 46, 0},
       1,
       {{253, 2}, {254, 2}, {299, 2}, {300, kNoLine}},
       __LINE__},
      {"ranges odd trailing byte ignored", Ranges, {2, 1, 9}, 10, {{0, 11}, {2, kNoLine}}, __LINE__},
      {"ranges line saturates", Ranges, {2, 127}, INT_MAX - 1, {{0, INT_MAX}}, __LINE__},

      // Location table: each entry covers 1 to 8 code units of 2 bytes.
      {"locations empty", Locations, {}, 7, {{-2, 7}, {0, kNoLine}}, __LINE__},
      // Kinds 0-9 keep the line (one column byte follows); 10-12 add 0-2.
      {"locations short and one-line forms",
       Locations,
       {entry(3, 2), 0x12, entry(11, 1), 4, 9, entry(12, 3), 0, 1, entry(10, 1), 0, 1},
       20,
       {{0, 20}, {3, 20}, {4, 21}, {5, 21}, {6, 23}, {11, 23}, {12, 23}, {14, kNoLine}},
       __LINE__},
      // Kind 13: signed varint line delta, 6 bits per byte, low group first:
      // +100 is 200 = 8 | 3 << 6; -70 is 141 = 13 | 2 << 6.
      {"locations varint deltas",
       Locations,
       {entry(13, 1), 8 | 64, 3, entry(13, 8), 13 | 64, 2},
       1,
       {{0, 101}, {2, 31}, {17, 31}, {18, kNoLine}},
       __LINE__},
      // Kind 14: line delta -5 (11), end-line delta, column + 1, end column + 1.
      {"locations long form negative delta",
       Locations,
       {entry(14, 2), 11, 0, 5, 9, entry(0, 1), 0x00},
       40,
       {{0, 35}, {2, 35}, {4, 35}, {6, kNoLine}},
       __LINE__},
      // Kind 15 has no line; the next entry continues from the line before it.
      {"locations no-line entry",
       Locations,
       {entry(11, 1), 0, 1, entry(15, 2), entry(11, 1), 0, 1},
       1,
       {{0, 2}, {2, kNoLine}, {4, kNoLine}, {6, 3}},
       __LINE__},
      {"locations negative offset is first line", Locations, {entry(12, 1), 0, 1}, 9, {{-2, 9}, {0, 11}}, __LINE__},
      // Truncated or nonsensical bytes: some answer, never a read past the end.
      {"locations truncated varint", Locations, {entry(13, 1), 64 | 2}, 10, {{0, 11}, {2, kNoLine}}, __LINE__},
      {"locations overlong varint",
       Locations,
       {entry(13, 1), 64 | 2, 64, 64, 64, 64, 64, 64, 0},
       10,
       {{0, 11}, {2, kNoLine}},
       __LINE__},
      {"locations line saturates", Locations, {entry(12, 1), 0, 1}, INT_MAX - 1, {{0, INT_MAX}}, __LINE__},

      // Real tables of one function, written by each interpreter, with the
      // lines that dis.findlinestarts (3.8) and co_lines() (3.10, 3.11) give:
      //   def f(a):
      //       x = (a +
      //            1)
      //       try:
      //           y = [i for i in range(x)]
      //       finally:
      //           del x
      //       <3 blank lines>
      //       return y
      {"lnotab compiled by 3.8",
       Lnotab,
       {0x00, 0x01, 0x02, 0x01, 0x02, 0xff, 0x04, 0x02, 0x02, 0x01, 0x16, 0x02, 0x04, 0x04},
       1,
       {{0, 2}, {2, 3}, {4, 2}, {6, 2}, {8, 4}, {10, 5}, {30, 5}, {32, 7}, {34, 7}, {36, 11}, {38, 11}, {40, 11}},
       __LINE__},
      {"ranges compiled by 3.10",
       Ranges,
       {0x02, 0x01, 0x02, 0x01, 0x04, 0xff, 0x02, 0x02, 0x14, 0x01, 0x02, 0x02, 0x04, 0x04, 0x04, 0xfc},
       1,
       {{-2, 1},
        {0, 2},
        {2, 3},
        {4, 2},
        {6, 2},
        {8, 4},
        {10, 5},
        {28, 5},
        {30, 7},
        {32, 11},
        {34, 11},
        {36, 7},
        {38, 7},
        {40, kNoLine}},
       __LINE__},
      {"locations compiled by 3.11",
       Locations,
       {0x80, 0x00, 0xd8, 0x09, 0x0a, 0xd8, 0x09, 0x0a, 0xf1, 0x03, 0x01, 0x0a, 0x0b, 0x80, 0x41, 0xf0, 0x04,
        0x03, 0x05, 0x0e, 0xd8, 0x0c, 0x21, 0xd0, 0x0c, 0x21, 0x9d, 0x05, 0x98, 0x61, 0x99, 0x08, 0x9c, 0x08,
        0xd0, 0x0c, 0x21, 0xd1, 0x0c, 0x21, 0xd4, 0x0c, 0x21, 0x88, 0x01, 0xe0, 0x0c, 0x0d, 0x88, 0x41, 0xf8,
        0x88, 0x41, 0x88, 0x05, 0x88, 0x05, 0x88, 0x05, 0x88, 0x05, 0xf0, 0x08, 0x00, 0x0c, 0x0d, 0x80, 0x48},
       1,
       {{0, 1},
        {2, 2},
        {4, 3},
        {6, 2},
        {10, 2},
        {12, 4},
        {14, 5},
        {40, 5},
        {62, 5},
        {64, 7},
        {66, 7},
        {68, kNoLine},
        {70, 7},
        {78, 7},
        {80, 11},
        {82, 11},
        {84, kNoLine}},
       __LINE__},
  };
  return all;
}

TEST(Linetable, DecodesEveryProbeOfEveryCase) {
  for (const Case& c : cases()) {
    const Linetable table{c.table, c.first_line, c.format};
    for (const Probe& p : c.probes) {
      EXPECT_EQ(table.get_line_number(p.offset), p.line)
          << c.name << " (line " << c.line << "), byte offset " << p.offset;
    }
  }
}

// What a report shows: an instruction without a line belongs to the line
// before it (or the function's first line); an offset past the table still
// has none.
TEST(Linetable, MissingLinesCanBeTheLineBefore) {
  using enum LinetableFormat;
  const std::vector<Case> cases = {
      {"ranges", Ranges, {4, 1, 2, 0x80, 4, 1}, 10, {{0, 11}, {4, 11}, {5, 11}, {6, 12}, {10, kNoLine}}, __LINE__},
      {"locations",
       Locations,
       {entry(11, 1), 0, 1, entry(15, 2), entry(11, 1), 0, 1},
       1,
       {{0, 2}, {2, 2}, {4, 2}, {6, 3}, {8, kNoLine}},
       __LINE__},
      {"locations, no line first", Locations, {entry(15, 1), entry(12, 1), 0, 1}, 5, {{0, 5}, {2, 7}}, __LINE__},
  };
  for (const Case& c : cases) {
    const Linetable table{c.table, c.first_line, c.format};
    for (const Probe& p : c.probes) {
      EXPECT_EQ(table.get_line_number(p.offset, MissingLine::Preceding), p.line)
          << c.name << " (line " << c.line << "), byte offset " << p.offset;
    }
  }
}

TEST(Linetable, DefaultIsEmptyLnotabAtLineZero) {
  const Linetable table;
  EXPECT_TRUE(table.table.empty());
  EXPECT_EQ(table.format, LinetableFormat::Lnotab);
  EXPECT_EQ(table.get_line_number(0), 0);
  EXPECT_EQ(table.get_line_number(1 << 20), 0);
}

// Every prefix of a real table, in both formats, decoded at every offset:
// under the sanitizers this shows that no truncation makes the decoder read
// past the end of the table.
TEST(Linetable, TruncatedTablesStayInBounds) {
  for (const Case& c : cases()) {
    for (size_t n = 0; n <= c.table.size(); ++n) {
      const std::vector<uint8_t> prefix(c.table.begin(), c.table.begin() + static_cast<std::ptrdiff_t>(n));
      for (int32_t offset = -2; offset < 100; ++offset) {
        const auto line = Linetable{prefix, c.first_line, c.format}.get_line_number(offset);
        if (c.format == LinetableFormat::Lnotab) {
          EXPECT_TRUE(line.has_value()) << c.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantelo::memtrack
