/*
 * Pins the byte format written by Encoder and read by Decoder, for primitives and for the call
 * stack types built on them. One list of values with their exact bytes serves two tests: encoding
 * and decoding each value, and refusing each shortened form of its bytes. Decoder reads return
 * plain values even after a failure, so the tests look at the status from finish() or
 * finish_message() to learn whether the input was accepted. Further tests cover malformed input,
 * the end marker of framed messages and the rule that the first error is kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "memtrack/src/memorytracking/callstack.h"
#include "memtrack/src/util/wire.h"

namespace vantelo::memtrack {
namespace {

using wire::Decoder;
using wire::Encoder;
using Bytes = std::vector<uint8_t>;

// One encoded value: how to write it, its exact bytes, and whether reading
// it back gives the same value.
struct Case {
  std::string name;
  std::function<void(Encoder&)> encode;
  Bytes bytes;
  // Reads one value and compares it. It does not check the decoder's status, so the caller must
  // call finish() afterwards.
  std::function<bool(Decoder&)> decodes_equal;
};

// Builds a case for a type with encode(), a static decode() and ==. Both lambdas hold their own
// copy of the value, because they run long after this call has returned.
template <class T>
Case typed(std::string name, T value, Bytes bytes) {
  return {name, [value](Encoder& e) { value.encode(e); }, std::move(bytes),
          [value](Decoder& d) { return T::decode(d) == value; }};
}

// The lambdas capture nothing, so VALUE is pasted into each and cannot name a local variable.
// Braces do not protect commas from the preprocessor: a VALUE containing one needs parentheses, as
// in (Bytes{0, 0xFF}). The variable arguments are the expected bytes.
#define PRIM(NAME, METHOD, VALUE, ...)                                                                            \
  Case {                                                                                                          \
    NAME, [](Encoder& e) { e.METHOD(VALUE); }, Bytes{__VA_ARGS__}, [](Decoder& d) { return d.METHOD() == VALUE; } \
  }

CallSiteId site(uint64_t f, LineNumberInfo l) { return CallSiteId{FunctionId(f), l}; }

Callstack with_cached_id() {
  // Nothing in the system sets the cached id; only a decoded stack has one.
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0, 9, 0, 0, 0};
  // Eight bytes give a frame count of zero, the 1 says that an id is present, and 7 and 9 follow
  // as four-byte integers.
  Decoder d{std::span<const uint8_t>(b)};
  Callstack c = Callstack::decode(d);
  EXPECT_TRUE(d.finish().ok());
  return c;
}

// Multi-byte numbers are little-endian and signed ones two's complement: -300 is 0xFED4, stored as
// D4 FE. Text, byte strings and frame lists start with an eight-byte count.
std::vector<Case> cases() {
  return {
      PRIM("u8", u8, uint8_t{0xAB}, 0xAB),
      PRIM("u16", u16, uint16_t{0x1234}, 0x34, 0x12),
      PRIM("u32", u32, uint32_t{0xDEADBEEF}, 0xEF, 0xBE, 0xAD, 0xDE),
      PRIM("u64 max", u64, std::numeric_limits<uint64_t>::max(), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
      PRIM("i8", i8, int8_t{-2}, 0xFE),
      PRIM("i16", i16, int16_t{-300}, 0xD4, 0xFE),
      PRIM("i32 min", i32, std::numeric_limits<int32_t>::min(), 0x00, 0x00, 0x00, 0x80),
      PRIM("i64 -1", i64, int64_t{-1}, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
      PRIM("bool true", boolean, true, 0x01),
      PRIM("bool false", boolean, false, 0x00),
      PRIM("f32", f32, 1.5f, 0x00, 0x00, 0xC0, 0x3F),
      PRIM("f64", f64, -2.0, 0, 0, 0, 0, 0, 0, 0x00, 0xC0),
      PRIM("text", str, std::string("h\xC3\xA9"), 3, 0, 0, 0, 0, 0, 0, 0, 'h', 0xC3, 0xA9),
      PRIM("empty text", str, std::string(), 0, 0, 0, 0, 0, 0, 0, 0),
      PRIM("bytes", bytes, (Bytes{0, 0xFF}), 2, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF),
      typed("FunctionId", FunctionId(0x0102030405060708), {8, 7, 6, 5, 4, 3, 2, 1}),
      typed("FunctionId unknown", FunctionId::UNKNOWN, Bytes(8, 0xFF)),
      typed("LineNumber", LineNumberInfo::LineNumber(42), {0, 0, 0, 0, 42, 0, 0, 0}),
      typed("BytecodeIndex", LineNumberInfo::BytecodeIndex(-1), {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
      typed("CallSiteId", site(3, LineNumberInfo::BytecodeIndex(10)),
            {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0}),
      typed("empty Callstack", Callstack(), {0, 0, 0, 0, 0, 0, 0, 0, 0}),
      typed("Callstack",
            Callstack::from_vec({site(1, LineNumberInfo::LineNumber(5)), site(2, LineNumberInfo::BytecodeIndex(6))}),
            {2, 0, 0, 0, 0, 0, 0, 0,                          // count
             1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,  // outer frame
             2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0,  // inner frame
             0}),                                             // no cached id
      {"Callstack with cached id", [](Encoder& e) { with_cached_id().encode(e); },
       Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0, 9, 0, 0, 0},
       [](Decoder& d) {
         // Equality holds here against a stack without an id, so == does not look at the cached
         // id. It has to be compared on its own, or losing it would go unnoticed.
         Callstack c = Callstack::decode(d);
         return c == Callstack() && c.cached_callstack_id() == std::optional<std::pair<uint32_t, uint32_t>>({7, 9});
       }},
      typed("ProcessUid", ProcessUid{4321}, {0xE1, 0x10, 0, 0}),
  };
}

TEST(Wire, EncodesEachValueToItsExactBytesAndBack) {
  for (const Case& c : cases()) {
    Encoder e;
    c.encode(e);
    EXPECT_EQ(e.buffer(), c.bytes) << c.name;
    // Decoding starts from the tabled bytes and not from the encoder's output, so a mistake shared
    // by both directions cannot cancel out.
    Decoder d{std::span<const uint8_t>(c.bytes)};
    EXPECT_TRUE(c.decodes_equal(d)) << c.name;
    // finish() also fails on leftover bytes, which catches a decode that returns the right value
    // but reads too little.
    util::Status s = d.finish();
    EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error().message);
  }
}

TEST(Wire, RejectsEveryTruncationOfEachValue) {
  for (const Case& c : cases()) {
    // Tries each proper prefix, from no bytes to one short of the whole. For "text", 0 to 7 bytes
    // cut the length itself, while 8 to 10 leave a length of 3 with too few bytes behind it.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      Bytes prefix(c.bytes.begin(), c.bytes.begin() + n);
      Decoder d{std::span<const uint8_t>(prefix)};
      c.decodes_equal(d);  // the value read after a failure is meaningless
      util::Status s = d.finish();
      ASSERT_FALSE(s.ok()) << c.name << " accepted " << n << " of " << c.bytes.size() << " bytes";
      // Either a fixed-width read runs out, or a length is caught up front.
      const std::string& m = s.error().message;
      EXPECT_TRUE(m.find("ended early") != std::string::npos || m.find("exceeds") != std::string::npos) << m;
    }
  }
}

TEST(Wire, FramedPayloadEndsWithMarker) {
  // Request 5 to a child: command id, then the end marker.
  Encoder e;
  // message_end() appends the single byte 1, and finish_message() reads it back and expects
  // nothing after it.
  e.u64(5).message_end();
  EXPECT_EQ(e.buffer(), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1}));
  Decoder d{std::span<const uint8_t>(e.buffer())};
  EXPECT_EQ(d.u64(), 5u);
  EXPECT_TRUE(d.finish_message().ok());
}

// One malformed input. framed selects finish_message() over finish(), and message_part need only
// occur somewhere in the error text.
struct Rejection {
  const char* name;
  Bytes bytes;
  std::function<void(Decoder&)> read;
  bool framed;
  const char* message_part;
};

TEST(Wire, RejectsMalformedInput) {
  // The frame count is 2^60 - 1 with one byte behind it, so it must be refused by comparison with
  // the remaining input. C0 80 spells a zero character in two bytes where one suffices, and ED A0
  // 80 encodes the surrogate U+D800; strict UTF-8 forbids both. In "missing end marker" the u32
  // consumes all four bytes, leaving nothing for the marker.
  const Rejection rows[] = {
      {"unknown LineNumberInfo variant",
       {2, 0, 0, 0, 1, 0, 0, 0},
       [](Decoder& d) { LineNumberInfo::decode(d); },
       false,
       "unknown variant index 2 of LineNumberInfo"},
      {"bool byte 2", {2}, [](Decoder& d) { d.boolean(); }, false, "invalid bool"},
      {"presence byte 2",
       {0, 0, 0, 0, 0, 0, 0, 0, 2},
       [](Decoder& d) { Callstack::decode(d); },
       false,
       "invalid presence"},
      {"frame count beyond input",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0},
       [](Decoder& d) { Callstack::decode(d); },
       false,
       "exceeds"},
      {"text length beyond input", {9, 0, 0, 0, 0, 0, 0, 0, 'a'}, [](Decoder& d) { d.str(); }, false, "exceeds"},
      {"overlong UTF-8", {2, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x80}, [](Decoder& d) { d.str(); }, false, "UTF-8"},
      {"UTF-8 surrogate", {3, 0, 0, 0, 0, 0, 0, 0, 0xED, 0xA0, 0x80}, [](Decoder& d) { d.str(); }, false, "UTF-8"},
      {"trailing bytes", {1, 0, 0, 0, 9}, [](Decoder& d) { d.u32(); }, false, "unexpected bytes"},
      {"missing end marker", {1, 0, 0, 0}, [](Decoder& d) { d.u32(); }, true, "ended early"},
      {"wrong end marker", {1, 0, 0, 0, 0}, [](Decoder& d) { d.u32(); }, true, "end marker"},
      {"bytes after end marker", {1, 0, 0, 0, 1, 1}, [](Decoder& d) { d.u32(); }, true, "unexpected bytes"},
  };
  for (const Rejection& r : rows) {
    Decoder d{std::span<const uint8_t>(r.bytes)};
    // The value read is dropped, since a read error surfaces only in the status taken next.
    r.read(d);
    util::Status s = r.framed ? d.finish_message() : d.finish();
    ASSERT_FALSE(s.ok()) << r.name;
    EXPECT_NE(s.error().message.find(r.message_part), std::string::npos) << r.name << ": " << s.error().message;
  }
}

// Two bytes are too few for a u32, yet enough for the u8 that follows. That read must still give
// 0, and the message must keep describing the first failure, at offset 0.
TEST(Wire, FirstErrorSticksAndLaterReadsGiveZero) {
  Bytes b = {1, 2};
  Decoder d{std::span<const uint8_t>(b)};
  EXPECT_EQ(d.u32(), 0u);
  EXPECT_EQ(d.u8(), 0u);  // the two bytes are not read after the failure
  EXPECT_FALSE(d.ok());
  EXPECT_NE(d.finish().error().message.find("4 bytes needed at offset 0"), std::string::npos);
}

}  // namespace
}  // namespace vantelo::memtrack
