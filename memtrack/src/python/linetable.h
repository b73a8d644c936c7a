#pragma once
// Line tables: a copy of a code object's own offset-to-line table, decoded
// only when somebody needs line numbers (when call stacks are rendered),
// never while call stacks are recorded.
//
// Three table formats exist among the interpreters we build for:
//   Lnotab     co_lnotab of CPython 3.8 and 3.9: byte pairs (address
//              increment, line increment); address increments are unsigned
//              and count bytes of bytecode, line increments are signed bytes.
//   Ranges     co_linetable of CPython 3.10: byte pairs (range length in
//              bytes, unsigned; line increment, signed) describing
//              consecutive address ranges; a line increment of -128 marks a
//              range without a line (and leaves the running line alone);
//              empty ranges only carry line increments too large for one
//              byte.
//   Locations  co_linetable of CPython 3.11 to 3.13 (the location table):
//              entries of one start byte (bit 7 set, kind in bits 3-6, length
//              minus one in code units in bits 0-2) followed by varints; each
//              entry covers 1 to 8 code units of 2 bytes. Only the line
//              matters here; columns are skipped.
//
// Offset convention: every offset taken here is the BYTE offset of the
// instruction, whatever the format. For 3.8 and 3.9 that is the frame's
// f_lasti as is; for 3.10 it is f_lasti * 2 (3.10 counts code units). For
// 3.11 and 3.12 it is (prev_instr - _PyCode_CODE(code)) * 2: prev_instr points
// at the first code unit of the instruction being executed (for a frame that
// is calling another, the CALL instruction itself, not its inline caches),
// and the location table covers caches too, so any code unit of an
// instruction gives the instruction's line. For 3.13 it is (instr_ptr -
// _PyCode_CODE(code)) * 2, instr_ptr pointing at the same code unit.
//
// Pure logic: no interpreter headers. The caller copies the table bytes and
// the first line out of the code object while holding the interpreter lock.
//
// Values are immutable after construction and freely copied between threads
// and processes.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantelo::memtrack {

enum class LinetableFormat : uint8_t {
  Lnotab = 0,
  Locations = 1,
  Ranges = 2,
};

// What a decoder answers for an instruction the table gives no line.
enum class MissingLine : uint8_t {
  // None, as the interpreter answers.
  None,
  // The line of the nearest instruction before it that has one, or the
  // function's first line: what a report shows for the clean-up code the
  // compiler adds after a statement, which belongs to that statement.
  Preceding,
};

struct Linetable {
  // The interpreter's own table bytes, copied verbatim.
  std::vector<uint8_t> table;
  // co_firstlineno; every line of the table is relative to it.
  int32_t function_line_number = 0;
  LinetableFormat format = LinetableFormat::Lnotab;

  // The line of the instruction at `byte_offset` (see the offset convention
  // above), the same answer as the interpreter's PyCode_Addr2Line:
  //   - a negative offset (a frame that has not started its first
  //     instruction: f_lasti == -1 on 3.8 to 3.10, prev_instr one code unit
  //     before the code on 3.11 and 3.12) gives `function_line_number`;
  //   - Lnotab: always a line; an offset past the last address gives the
  //     last line, and a trailing odd byte is ignored;
  //   - Ranges: none for a range marked as having no line and for an offset
  //     past the last range; a trailing odd byte is ignored;
  //   - Locations: none for an instruction that has no line (entries of
  //     kind 15, e.g. compiler-generated clean-up code) and for an offset
  //     past the end of the table.
  // With MissingLine::Preceding, an instruction without a line (but not an
  // offset past the table) gets the line of the one before it instead.
  // Never reads outside `table`, whatever its contents; line arithmetic
  // saturates instead of wrapping, so a corrupt table gives some line, not
  // undefined behaviour.
  std::optional<int32_t> get_line_number(int32_t byte_offset, MissingLine missing = MissingLine::None) const;

  friend bool operator==(const Linetable&, const Linetable&) = default;
};

// The decoders, exposed for tests and for the comparison tool.
std::optional<int32_t> get_line_number_39(std::span<const uint8_t> table, int32_t function_line_number,
                                          int32_t byte_offset);
std::optional<int32_t> get_line_number_310(std::span<const uint8_t> table, int32_t function_line_number,
                                           int32_t byte_offset, MissingLine missing = MissingLine::None);
std::optional<int32_t> get_line_number_311(std::span<const uint8_t> table, int32_t function_line_number,
                                           int32_t byte_offset, MissingLine missing = MissingLine::None);

}  // namespace vantelo::memtrack
