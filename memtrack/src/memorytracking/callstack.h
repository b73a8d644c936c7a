#pragma once
// The call-stack value types that the whole system passes around and encodes:
// FunctionId, LineNumberInfo, CallSiteId, Callstack and the memory tracker's
// ProcessUid. Their encoded layouts (memtrack/src/util/wire.h) are part of the
// parent-child protocol: change them on both sides together.
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantelo::memtrack {

namespace wire {
class Encoder;
class Decoder;
}  // namespace wire

// Identifies a Python function (code object). Encoded as the bare u64.
class FunctionId {
 public:
  // The id of a frame whose function could not be identified; no function
  // is ever registered under it.
  static const FunctionId UNKNOWN;

  constexpr explicit FunctionId(uint64_t id) : id_(id) {}
  constexpr uint64_t as_u64() const { return id_; }
  friend constexpr auto operator<=>(FunctionId, FunctionId) = default;

  void encode(wire::Encoder& e) const;
  static FunctionId decode(wire::Decoder& d);

 private:
  uint64_t id_;
};
inline constexpr FunctionId FunctionId::UNKNOWN{~uint64_t{0}};

// Where a frame is: a source line, or (as captured on the hot path) the index
// of the bytecode instruction, translated to a line only when rendering.
// Encoded as a u32 variant index (0 LineNumber, 1 BytecodeIndex), then the
// u32 line or the i32 index.
class LineNumberInfo {
 public:
  static constexpr LineNumberInfo LineNumber(uint32_t line) { return LineNumberInfo(Kind::LineNumber, line); }
  static constexpr LineNumberInfo BytecodeIndex(int32_t index) {
    return LineNumberInfo(Kind::BytecodeIndex, static_cast<uint32_t>(index));
  }

  constexpr bool is_line_number() const { return kind_ == Kind::LineNumber; }
  constexpr bool is_bytecode_index() const { return kind_ == Kind::BytecodeIndex; }
  // The line of a LineNumber. Rendering code only ever sees translated
  // frames, so a BytecodeIndex here is an internal failure.
  uint32_t get_line_number() const;
  // The index of a BytecodeIndex (internal failure on a LineNumber).
  int32_t get_bytecode_index() const;

  friend constexpr bool operator==(LineNumberInfo, LineNumberInfo) = default;
  size_t hash() const { return (static_cast<size_t>(kind_) << 32) ^ value_; }

  void encode(wire::Encoder& e) const;
  static LineNumberInfo decode(wire::Decoder& d);

 private:
  enum class Kind : uint32_t { LineNumber = 0, BytecodeIndex = 1 };
  constexpr LineNumberInfo(Kind kind, uint32_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  uint32_t value_;
};

// One frame. Encoded as function, then line_number.
struct CallSiteId {
  FunctionId function;
  LineNumberInfo line_number;

  friend constexpr bool operator==(const CallSiteId&, const CallSiteId&) = default;

  void encode(wire::Encoder& e) const;
  static CallSiteId decode(wire::Decoder& d);
};

// The texts a function-location reader gives for a function id; they borrow
// from the reader. short_filename is what a graph shows of the file (relative
// to the program's directory or a library root); empty means the display name.
struct FunctionLocation {
  std::string_view function_name;
  std::string_view filename;
  std::string_view display_filename;
  std::string_view short_filename = {};
};

// What Callstack::as_string needs from the function registry's reader.
template <class R>
concept ReadFunctionLocations = requires(const R& r, FunctionId id) {
  { r.get_function_and_filename_and_display_filename(id) } -> std::convertible_to<FunctionLocation>;
};

// What it needs from the source-line lookup (the flamegraph code's
// LineCacher): the line's text, possibly empty.
template <class L>
concept SourceLineLookup = requires(L& l, std::string_view filename, uint32_t line) {
  { l.get_source_line(filename, line) } -> std::convertible_to<std::string>;
};

// A Python call stack, outermost frame first, innermost (executing) last.
// Equality and hashing take the frames only. Encoded as the frames (u64
// count, then each CallSiteId), then cached_callstack_id (presence byte,
// then two u32).
class Callstack {
 public:
  Callstack() = default;
  static Callstack from_vec(std::vector<CallSiteId> calls) {
    Callstack c;
    c.calls_ = std::move(calls);
    return c;
  }
  std::vector<CallSiteId> to_vec() const { return calls_; }
  const std::vector<CallSiteId>& calls() const { return calls_; }

  // Carried through copies and the encoding; nothing in the system sets it,
  // and it never takes part in equality or hashing.
  const std::optional<std::pair<uint32_t, uint32_t>>& cached_callstack_id() const { return cached_callstack_id_; }

  friend bool operator==(const Callstack& a, const Callstack& b) { return a.calls_ == b.calls_; }
  size_t hash() const;

  // The stack as one line of text: the frames joined by separator, each
  // "display_filename:line (function)". An empty stack is "[No Python
  // stack]". Every frame must hold a line number.
  //
  // With post_process the text is for drawing (graphs only, never the
  // collapsed-stack files): each frame reads "function (short_file:line)",
  // then FRAME_DETAIL_MARK and "display_filename:line", and is followed by
  // its source line as a second frame, SOURCE_LINE_MARK + the masked line +
  // FRAME_DETAIL_MARK + "display_filename:line". The renderer draws the part
  // before the detail mark and puts the detail in the tooltip. Keeping the
  // location in the source frame means two lines with the same text never
  // merge, even where the source frame is the root (a reversed graph).
  template <ReadFunctionLocations R, SourceLineLookup L>
  std::string as_string(bool post_process, const R& functions, std::string_view separator, L& line_cacher) const {
    FrameTexts texts{&functions,
                     [](const void* f, FunctionId id) -> FunctionLocation {
                       return static_cast<const R*>(f)->get_function_and_filename_and_display_filename(id);
                     },
                     &line_cacher,
                     [](void* l, std::string_view filename, uint32_t line) -> std::string {
                       return static_cast<L*>(l)->get_source_line(filename, line);
                     }};
    return as_string_impl(post_process, texts, separator);
  }

  void encode(wire::Encoder& e) const;
  static Callstack decode(wire::Decoder& d);

 private:
  // Type-erased reader and line lookup, so the rendering lives in the .cpp.
  struct FrameTexts {
    const void* functions;
    FunctionLocation (*locate)(const void* functions, FunctionId id);
    void* lines;
    std::string (*source_line)(void* lines, std::string_view filename, uint32_t line);
  };
  std::string as_string_impl(bool post_process, const FrameTexts& texts, std::string_view separator) const;

  std::vector<CallSiteId> calls_;
  std::optional<std::pair<uint32_t, uint32_t>> cached_callstack_id_;
};

// Separates what a post-processed frame shows from its detail (U+2063).
inline constexpr std::string_view FRAME_DETAIL_MARK = "\u2063";

// path relative to the longest of roots that is a prefix of it (each root
// ends with "/"), or path itself when none is.
std::string_view shorten_filename(std::string_view path, const std::vector<std::string>& roots);

// The source line as it appears in a post-processed frame: trailing
// whitespace removed, each space as U+12E4, each tab as eight U+12E4, each
// ";" as U+FF1B, so the line neither splits the frame nor loses its
// indentation in the renderer.
std::string mask_source_line(std::string_view line);

// A profiled process (its process id). Encoded as the bare u32.
struct ProcessUid {
  uint32_t value;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) = default;

  void encode(wire::Encoder& e) const;
  static ProcessUid decode(wire::Decoder& d);
};

}  // namespace vantelo::memtrack

template <>
struct std::hash<vantelo::memtrack::FunctionId> {
  size_t operator()(vantelo::memtrack::FunctionId f) const noexcept { return std::hash<uint64_t>()(f.as_u64()); }
};
template <>
struct std::hash<vantelo::memtrack::LineNumberInfo> {
  size_t operator()(vantelo::memtrack::LineNumberInfo l) const noexcept { return l.hash(); }
};
template <>
struct std::hash<vantelo::memtrack::CallSiteId> {
  size_t operator()(const vantelo::memtrack::CallSiteId& c) const noexcept {
    return c.function.as_u64() * 0x9E3779B97F4A7C15ull ^ c.line_number.hash();
  }
};
template <>
struct std::hash<vantelo::memtrack::Callstack> {
  size_t operator()(const vantelo::memtrack::Callstack& c) const noexcept { return c.hash(); }
};
template <>
struct std::hash<vantelo::memtrack::ProcessUid> {
  size_t operator()(vantelo::memtrack::ProcessUid p) const noexcept { return std::hash<uint32_t>()(p.value); }
};
