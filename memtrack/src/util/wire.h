#pragma once
// The compact binary encoding used on the parent-child socket and inside its
// messages. Every encoded type of the system goes through this one pair:
//
//   integers      fixed width, little-endian (machine words as 8 bytes)
//   bool          one byte, 0 or 1
//   floats        IEEE 754 bits, little-endian
//   text, bytes,  element count as u64, then the elements (text as UTF-8)
//   sequences
//   maps          entry count as u64, then key and value of each entry
//   optional      one byte, 0 absent / 1 present, then the value if present
//   enumeration   variant index as u32 (0 for the first variant), then its fields
//   records       the fields in declaration order, nothing in between
//
// A framed payload is the message followed by the end marker 0x01 (the
// message is the first half of a pair whose second half is `true`).
//
// Decoding keeps a sticky error: after the first failure (payload ended
// early, unknown variant, bad bool or presence byte, length larger than the
// remaining input) every read returns a zero value and nothing else is read,
// so a decoder can read a whole record and check once, at the end, with
// finish() or finish_message(). Nothing is allocated from an untrusted length
// before it is checked against the bytes that remain.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantelo/util/result.h"

namespace vantelo::memtrack::wire {

inline constexpr uint8_t MESSAGE_END = 0x01;

class Encoder {
 public:
  Encoder& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Encoder& u16(uint16_t v) { return le(v); }
  Encoder& u32(uint32_t v) { return le(v); }
  Encoder& u64(uint64_t v) { return le(v); }
  Encoder& i8(int8_t v) { return u8(static_cast<uint8_t>(v)); }
  Encoder& i16(int16_t v) { return le(static_cast<uint16_t>(v)); }
  Encoder& i32(int32_t v) { return le(static_cast<uint32_t>(v)); }
  Encoder& i64(int64_t v) { return le(static_cast<uint64_t>(v)); }
  Encoder& boolean(bool v) { return u8(v ? 1 : 0); }
  Encoder& f32(float v);
  Encoder& f64(double v);
  Encoder& str(std::string_view s);
  Encoder& bytes(std::span<const uint8_t> b);
  // The element count of a sequence or map; the caller encodes the elements.
  Encoder& length(uint64_t n) { return u64(n); }
  // The variant index of an enumeration; the caller encodes its fields.
  Encoder& variant(uint32_t index) { return u32(index); }
  // The presence byte of an optional value.
  Encoder& present(bool is_present) { return boolean(is_present); }

  // A sequence: its length, then each(*this, element) for every element.
  template <class R, class F>
  Encoder& sequence(const R& elements, F&& each) {
    length(static_cast<uint64_t>(std::size(elements)));
    for (const auto& e : elements) each(*this, e);
    return *this;
  }
  // An optional value: the presence byte, then each(*this, *value) if present.
  template <class T, class F>
  Encoder& optional(const std::optional<T>& value, F&& each) {
    present(value.has_value());
    if (value) each(*this, *value);
    return *this;
  }
  // Any type with `void encode(Encoder&) const`.
  template <class T>
  Encoder& value(const T& v) {
    v.encode(*this);
    return *this;
  }

  // Appends the end marker of a framed payload.
  Encoder& message_end() { return u8(MESSAGE_END); }

  const std::vector<uint8_t>& buffer() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  template <class U>
  Encoder& le(U v) {
    uint8_t buf[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), buf, buf + sizeof(U));
    return *this;
  }

  std::vector<uint8_t> out_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> input) : data_(input.data()), left_(input.size()) {}
  explicit Decoder(std::string_view input)
      : data_(reinterpret_cast<const uint8_t*>(input.data())), left_(input.size()) {}

  uint8_t u8() { return le<uint8_t>(); }
  uint16_t u16() { return le<uint16_t>(); }
  uint32_t u32() { return le<uint32_t>(); }
  uint64_t u64() { return le<uint64_t>(); }
  int8_t i8() { return static_cast<int8_t>(le<uint8_t>()); }
  int16_t i16() { return static_cast<int16_t>(le<uint16_t>()); }
  int32_t i32() { return static_cast<int32_t>(le<uint32_t>()); }
  int64_t i64() { return static_cast<int64_t>(le<uint64_t>()); }
  // Rejects any byte other than 0 and 1.
  bool boolean();
  float f32();
  double f64();
  // Text must be valid UTF-8.
  std::string str();
  std::vector<uint8_t> bytes();
  // An element count, rejected when the remaining input cannot hold that many
  // elements of at least min_element_size bytes each (so a hostile length
  // never drives an allocation). Elements of size 0 pass 0.
  uint64_t length(size_t min_element_size);
  // A variant index, rejected unless below variant_count; type_name names
  // the enumeration in the error.
  uint32_t variant(uint32_t variant_count, std::string_view type_name);
  // The presence byte of an optional value (0 or 1, anything else rejected).
  bool present();

  // A sequence: length (checked against min_element_size), then
  // each(*this) once per element, stopping early after a failure.
  template <class F>
  void sequence(size_t min_element_size, F&& each) {
    uint64_t n = length(min_element_size);
    for (uint64_t i = 0; i < n && ok(); ++i) each(*this);
  }
  // An optional value: the presence byte, then read(*this) if present.
  template <class T, class F>
  std::optional<T> optional(F&& read) {
    if (!present()) return std::nullopt;
    T v = read(*this);
    if (!ok()) return std::nullopt;
    return v;
  }
  // Any type with `static T decode(Decoder&)`.
  template <class T>
  T value() {
    return T::decode(*this);
  }

  // Marks the input as malformed (first message wins).
  void fail(std::string message);
  bool ok() const { return !error_; }
  size_t remaining() const { return left_; }

  // Success when no read failed and the whole input was consumed.
  util::Status finish();
  // Like finish(), after reading the end marker 0x01 of a framed payload.
  util::Status finish_message();

 private:
  bool take(size_t n, const uint8_t** at);
  template <class U>
  U le() {
    const uint8_t* p;
    if (!take(sizeof(U), &p)) return 0;
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return v;
  }

  const uint8_t* data_;
  size_t left_;
  size_t offset_ = 0;
  std::optional<std::string> error_;
};

}  // namespace vantelo::memtrack::wire
