/*
 * Turns a random key and nonce prefix into printable text and back, through libsodium. Both
 * directions share one Base64 variant and one layout, key bytes first, so decoding can split what
 * generation joined. Decoding checks characters, then length, before it copies anything out, and
 * wipes its raw buffer on success and failure alike.
 */
#include "combo_key.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/deps.h"

namespace vantelo::report_archive {

util::Result<std::string> generate_combo_key() {
  auto so = deps::sodium();
  if (!so) return std::move(so).take_error();
  const deps::Sodium& s = **so;
  std::array<std::uint8_t, COMBO_KEY_BYTES> raw;
  s.random_bytes(raw.data(), KEY_BYTES);
  s.random_bytes(raw.data() + KEY_BYTES, NONCE_PREFIX_BYTES);
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  char text[sodium_base64_ENCODED_LEN(COMBO_KEY_BYTES, variant)];
  s.bin2base64(text, sizeof text, raw.data(), raw.size(), variant);
  s.memzero(raw.data(), raw.size());
  return std::string(text);
}

namespace {

// libsodium's decoder says only "failed"; find out why for the message.
std::string base64_error(std::string_view text, const char* stopped_at) {
  std::size_t offset = static_cast<std::size_t>(stopped_at - text.data());
  if (offset < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[offset]);
    std::string shown =
        c >= 0x21 && c < 0x7f ? std::string("'") + static_cast<char>(c) + "'" : "byte " + std::to_string(c);
    return "Invalid Base64 character " + shown + " at offset " + std::to_string(offset);
  }
  // Four characters carry three bytes, so one left over holds 6 bits, less than a byte: 53
  // characters end up here, 52 decode to 39 bytes.
  if (text.size() % 4 == 1) return "Invalid Base64 length " + std::to_string(text.size());
  return "Invalid trailing bits in the last Base64 character";
}

}  // namespace

util::Result<DecodedKey> decode_combo_key(std::string_view text) {
  auto so = deps::sodium();
  if (!so) return std::move(so).take_error();
  const deps::Sodium& s = **so;
  // The division rounds down, so the extra 3 makes room for a partial last group: 54 characters
  // get 42 bytes and need 40.
  std::vector<std::uint8_t> raw(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = s.base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // With an end pointer the decoder stops quietly at the first character
  // outside the alphabet; a key must consist of nothing else.
  if (rc != 0 || end != text.data() + text.size()) {
    s.memzero(raw.data(), raw.size());
    return util::Error{base64_error(text, end != nullptr ? end : text.data() + text.size())};
  }
  // `raw` is larger than what was decoded, so `len` is compared.
  if (len < COMBO_KEY_BYTES) {
    s.memzero(raw.data(), raw.size());
    return util::Error{"Key is too short"};
  }
  DecodedKey out;
  std::copy_n(raw.begin(), KEY_BYTES, out.key.begin());
  std::copy_n(raw.begin() + KEY_BYTES, NONCE_PREFIX_BYTES, out.nonce_prefix.begin());
  s.memzero(raw.data(), raw.size());
  return out;
}

}  // namespace vantelo::report_archive
