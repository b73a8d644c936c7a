/*
 * Turns values into bytes at the end of a growing buffer and reads them back from a bounded input.
 * Reads of every type end up in take(), which checks the bytes left before it moves the cursor.
 * Values that are readable but not acceptable are reported through fail(), and finish() turns the
 * final state into a status.
 */
#include "util/wire.h"

#include <bit>

#include "vantelo/util/utf8.h"

namespace vantelo::memtrack::wire {

Encoder& Encoder::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
Encoder& Encoder::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }

Encoder& Encoder::str(std::string_view s) {
  length(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

Encoder& Encoder::bytes(std::span<const uint8_t> b) {
  length(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

// On false, *at is left unset, so callers must return before using it. On success data_, left_ and
// offset_ move together; offset_ serves the error messages.
bool Decoder::take(size_t n, const uint8_t** at) {
  if (error_) return false;
  if (left_ < n) {
    fail("payload ended early: " + std::to_string(n) + " bytes needed at offset " + std::to_string(offset_) + ", " +
         std::to_string(left_) + " left");
    return false;
  }
  *at = data_;
  data_ += n;
  left_ -= n;
  offset_ += n;
  return true;
}

bool Decoder::boolean() {
  // Taken before the read so that the message points at the bad byte itself, not past it.
  size_t at = offset_;
  uint8_t b = u8();
  if (b > 1) fail("invalid bool byte " + std::to_string(b) + " at offset " + std::to_string(at));
  return b == 1;
}

bool Decoder::present() {
  size_t at = offset_;
  uint8_t b = u8();
  if (b > 1) fail("invalid presence byte " + std::to_string(b) + " at offset " + std::to_string(at));
  return b == 1;
}

float Decoder::f32() { return std::bit_cast<float>(u32()); }
double Decoder::f64() { return std::bit_cast<double>(u64()); }

uint64_t Decoder::length(size_t min_element_size) {
  size_t at = offset_;
  uint64_t n = u64();
  if (!ok()) return 0;
  // Divides rather than multiplies, so a huge count cannot overflow: with 40 bytes left and
  // elements of 8, a count of 5 passes and 6 fails.
  if (min_element_size > 0 && n > left_ / min_element_size) {
    fail("length " + std::to_string(n) + " at offset " + std::to_string(at) + " exceeds the " + std::to_string(left_) +
         " bytes left");
    return 0;
  }
  return n;
}

std::string Decoder::str() {
  uint64_t n = length(1);
  const uint8_t* p;
  // Also covers a rejected length: n is then 0, but take() still refuses because the error is set.
  if (!take(n, &p)) return {};
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  if (!util::is_valid_utf8(text)) {
    fail("invalid UTF-8 in text ending at offset " + std::to_string(offset_));
    return {};
  }
  return std::string(text);
}

std::vector<uint8_t> Decoder::bytes() {
  uint64_t n = length(1);
  const uint8_t* p;
  if (!take(n, &p)) return {};
  return std::vector<uint8_t>(p, p + n);
}

uint32_t Decoder::variant(uint32_t variant_count, std::string_view type_name) {
  size_t at = offset_;
  uint32_t v = u32();
  if (ok() && v >= variant_count) {
    fail("unknown variant index " + std::to_string(v) + " of " + std::string(type_name) + " at offset " +
         std::to_string(at));
    return 0;
  }
  return v;
}

void Decoder::fail(std::string message) {
  // Later failures are usually consequences of the first, so its message is kept.
  if (!error_) error_ = std::move(message);
  left_ = 0;
}

util::Status Decoder::finish() {
  // Must come before the test of left_, which fail() has set to 0 and which would otherwise look
  // like fully consumed input.
  if (error_) return util::Error::of(*error_);
  if (left_ != 0) {
    return util::Error::of(std::to_string(left_) + " unexpected bytes after the value at offset " +
                           std::to_string(offset_));
  }
  return util::ok_status();
}

util::Status Decoder::finish_message() {
  size_t at = offset_;
  uint8_t marker = u8();
  if (ok() && marker != MESSAGE_END) {
    // The text spells out the value of MESSAGE_END, so the two must change together.
    fail("end marker is " + std::to_string(marker) + " at offset " + std::to_string(at) + ", expected 1");
  }
  return finish();
}

}  // namespace vantelo::memtrack::wire
