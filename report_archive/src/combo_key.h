#pragma once
// The combo key: the one printable text that a holder needs to decrypt a
// report archive. It is 52 characters of standard Base64 (no padding)
// encoding 39 random bytes: the 32-byte ChaCha20-Poly1305 key followed by
// the 7-byte nonce prefix of the STREAM construction. The key is never
// written into the archive.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantelo/util/result.h"

namespace vantelo::report_archive {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_PREFIX_BYTES = 7;
inline constexpr std::size_t COMBO_KEY_BYTES = KEY_BYTES + NONCE_PREFIX_BYTES;
inline constexpr std::size_t COMBO_KEY_CHARS = 52;

struct DecodedKey {
  std::array<std::uint8_t, KEY_BYTES> key{};
  std::array<std::uint8_t, NONCE_PREFIX_BYTES> nonce_prefix{};
};

// A fresh key from the operating system's secure random source. Fails only
// if libsodium cannot be loaded.
util::Result<std::string> generate_combo_key();

// Decodes a combo key: standard alphabet, no padding, non-zero trailing bits
// rejected (with the decoder's message). Fewer than 39 bytes fail with
// "Key is too short"; bytes beyond the 39th are ignored.
util::Result<DecodedKey> decode_combo_key(std::string_view text);

}  // namespace vantelo::report_archive
