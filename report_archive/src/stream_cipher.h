#pragma once
// The encrypted payload of a version-1 archive: ChaCha20-Poly1305 (IETF,
// 96-bit nonce) in the STREAM construction for online authenticated
// encryption, with the big-endian 32-bit counter.
//
// The plaintext is cut into 1000-byte segments; the last holds the remaining
// 1 to 1000 bytes (an empty plaintext is one empty final segment). Segment i
// is sealed under the nonce
//     nonce_prefix (7 bytes) || i (u32, big-endian) || last (1 byte: 1 or 0)
// with empty associated data, and written as ciphertext || 16-byte tag: every
// segment but the last occupies 1016 bytes, the last 16 to 1016. Because the
// last-segment flag is authenticated, a payload cut at a segment boundary
// does not open.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vantelo/util/result.h"

namespace vantelo::report_archive {

inline constexpr std::size_t SEGMENT_PLAINTEXT_BYTES = 1000;
inline constexpr std::size_t SEGMENT_TAG_BYTES = 16;
inline constexpr std::size_t SEGMENT_SEALED_BYTES = SEGMENT_PLAINTEXT_BYTES + SEGMENT_TAG_BYTES;

// Appends the encrypted payload of `plaintext` to `out`, sealing the segments
// in order. A sealing failure is "encryption failure"; a bad key fails with
// decode_combo_key's message.
util::Status encrypt_v1(std::span<const std::uint8_t> plaintext, std::string_view combo_key,
                        std::vector<std::uint8_t>& out);

// Opens an encrypted payload that runs to the end of `payload`. A segment
// that does not open fails the whole call with "decryption failure", or
// "decryption failure, last chunk" for the final segment; nothing of a
// damaged payload is returned.
util::Result<std::vector<std::uint8_t>> decrypt_v1(std::span<const std::uint8_t> payload, std::string_view combo_key);

}  // namespace vantelo::report_archive
