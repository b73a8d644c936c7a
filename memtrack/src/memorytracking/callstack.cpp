/*
 * Renders Python call stacks as text and implements hashing and the wire encoding for the
 * call-stack value types. Rendering starts in the header's as_string template, which wraps the
 * caller's reader and line lookup in FrameTexts; as_string_impl then walks the frames from
 * outermost to innermost, calling through those function pointers. Frames must already hold line
 * numbers by then. Each encode and decode pair has to read and write the same fields in the same
 * order, with a Callstack delegating to its frames and each frame to its two members.
 */
#include "memorytracking/callstack.h"

#include "util/fatal.h"
#include "util/wire.h"

namespace vantelo::memtrack {

namespace {
constexpr std::string_view MASKED_SPACE = "\u12E4";
constexpr std::string_view MASKED_SEMICOLON = "\uFF1B";
constexpr std::string_view SOURCE_LINE_MARK = "\u2800";

size_t mix(size_t h, size_t v) {
  // Boost-style combine with a 64-bit multiplier; local maps only.
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}
}  // namespace

uint32_t LineNumberInfo::get_line_number() const {
  if (kind_ != Kind::LineNumber) fatal("This should never happen.");
  return value_;
}

int32_t LineNumberInfo::get_bytecode_index() const {
  if (kind_ != Kind::BytecodeIndex) fatal("This should never happen.");
  // Undoes the cast in BytecodeIndex: an index of -1 is stored as 0xFFFFFFFF and comes back as -1.
  return static_cast<int32_t>(value_);
}

// Seeds with the depth, then folds in the frames one by one; mix is not symmetric, so the order of
// the frames counts as well as their values.
size_t Callstack::hash() const {
  size_t h = calls_.size();
  std::hash<CallSiteId> frame_hash;
  for (const CallSiteId& c : calls_) h = mix(h, frame_hash(c));
  return h;
}

// The result borrows from path. With roots "/usr/lib/" and "/usr/lib/app/", "/usr/lib/app/x/y.py"
// gives "x/y.py", whichever root is listed first.
std::string_view shorten_filename(std::string_view path, const std::vector<std::string>& roots) {
  std::size_t best = 0;
  for (const std::string& root : roots) {
    // A root that is the whole path would leave nothing to show.
    if (root.size() > best && root.size() < path.size() && path.starts_with(root)) best = root.size();
  }
  return path.substr(best);
}

std::string mask_source_line(std::string_view line) {
  // An empty or all-whitespace line gives npos and so becomes an empty string.
  size_t end = line.find_last_not_of(" \t\n\r\f\v");
  line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
  std::string out;
  out.reserve(line.size() + 16);
  // Going byte by byte leaves UTF-8 text intact, since the bytes of a multibyte character are all
  // 0x80 or above and match none of these cases.
  for (char c : line) {
    if (c == ' ') {
      out += MASKED_SPACE;
    } else if (c == '\t') {
      for (int i = 0; i < 8; ++i) out += MASKED_SPACE;
    } else if (c == ';') {
      out += MASKED_SEMICOLON;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Callstack::as_string_impl(bool post_process, const FrameTexts& texts, std::string_view separator) const {
  if (calls_.empty()) return "[No Python stack]";
  std::string out;
  bool first = true;
  for (const CallSiteId& call : calls_) {
    if (!first) out += separator;
    first = false;
    FunctionLocation loc = texts.locate(texts.functions, call.function);
    // Fatal for a bytecode index in either mode, so frames must be translated before rendering.
    uint32_t line = call.line_number.get_line_number();
    const std::string line_text = std::to_string(line);
    if (!post_process) {
      out += loc.display_filename;
      out += ':';
      out += line_text;
      out += " (";
      out += loc.function_name;
      out += ')';
      continue;
    }
    // Function first, so a narrow frame shows what runs, not "/usr/..".
    out += loc.function_name;
    out += " (";
    out += loc.short_filename.empty() ? loc.display_filename : loc.short_filename;
    out += ':';
    out += line_text;
    out += ')';
    out += FRAME_DETAIL_MARK;
    out += loc.display_filename;
    out += ':';
    out += line_text;
    // The real file name, not the display name: that is what the source
    // lookup can open.
    std::string source = texts.source_line(texts.lines, loc.filename, line);
    // A literal ";" whatever separator is, which is why mask_source_line replaces that character
    // in the source text.
    out += ';';
    out += SOURCE_LINE_MARK;
    out += mask_source_line(source);
    out += FRAME_DETAIL_MARK;
    out += loc.display_filename;
    out += ':';
    out += line_text;
  }
  return out;
}

void FunctionId::encode(wire::Encoder& e) const { e.u64(id_); }
FunctionId FunctionId::decode(wire::Decoder& d) { return FunctionId(d.u64()); }

void LineNumberInfo::encode(wire::Encoder& e) const { e.variant(static_cast<uint32_t>(kind_)).u32(value_); }
LineNumberInfo LineNumberInfo::decode(wire::Decoder& d) {
  // The 2 matches the number of Kind values; a new kind must raise it too.
  uint32_t variant = d.variant(2, "LineNumberInfo");
  uint32_t value = d.u32();
  return LineNumberInfo(static_cast<Kind>(variant), value);
}

void CallSiteId::encode(wire::Encoder& e) const { e.value(function).value(line_number); }
CallSiteId CallSiteId::decode(wire::Decoder& d) {
  FunctionId function = d.value<FunctionId>();
  LineNumberInfo line = d.value<LineNumberInfo>();
  return CallSiteId{function, line};
}

namespace {
// Smallest encoded frame: u64 function id, u32 variant, u32 value.
constexpr size_t ENCODED_CALL_SITE_SIZE = 16;
}  // namespace

void Callstack::encode(wire::Encoder& e) const {
  e.sequence(calls_, [](wire::Encoder& enc, const CallSiteId& c) { c.encode(enc); });
  e.optional(cached_callstack_id_,
             [](wire::Encoder& enc, const std::pair<uint32_t, uint32_t>& p) { enc.u32(p.first).u32(p.second); });
}

Callstack Callstack::decode(wire::Decoder& d) {
  Callstack c;
  d.sequence(ENCODED_CALL_SITE_SIZE, [&c](wire::Decoder& dec) { c.calls_.push_back(CallSiteId::decode(dec)); });
  c.cached_callstack_id_ = d.optional<std::pair<uint32_t, uint32_t>>([](wire::Decoder& dec) {
    // Named locals fix the read order; as two arguments of one call, the reads could run in either
    // order and swap the halves.
    uint32_t a = dec.u32();
    uint32_t b = dec.u32();
    return std::pair{a, b};
  });
  return c;
}

void ProcessUid::encode(wire::Encoder& e) const { e.u32(value); }
ProcessUid ProcessUid::decode(wire::Decoder& d) { return ProcessUid{d.u32()}; }

}  // namespace vantelo::memtrack
