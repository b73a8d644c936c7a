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
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "byte_sink.h"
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

class SegmentKey;

// The encrypted payload written piece by piece: the plaintext given to
// write() is cut into segments and each is sealed once the next byte shows
// it is not the last (one segment of look-ahead); finish() seals what is
// held as the final segment. Sealed segments go to the sink in pieces of
// about 64 KiB. Memory: one segment and the output piece, whatever the
// payload's size. Not thread-safe.
class SealingWriter {
 public:
  // A bad key fails with decode_combo_key's message.
  static util::Result<SealingWriter> create(std::string_view combo_key, ByteSink sink);
  SealingWriter(SealingWriter&&) noexcept;
  SealingWriter& operator=(SealingWriter&&) noexcept;
  ~SealingWriter();

  util::Status write(std::span<const std::uint8_t> plaintext);
  util::Status finish();

 private:
  SealingWriter() = default;
  util::Status seal_held(bool last);

  std::unique_ptr<SegmentKey> key_;
  std::vector<std::uint8_t> held_;  // at most one segment's plaintext
  std::vector<std::uint8_t> out_;   // sealed segments not yet in the sink
  std::uint64_t index_ = 0;
  ByteSink sink_;
};

// The opposite: an encrypted payload given piece by piece, opened segment by
// segment into the sink. The segment that ends the payload (known only at
// finish()) is opened as the final one. Errors as decrypt_v1's.
class OpeningWriter {
 public:
  static util::Result<OpeningWriter> create(std::string_view combo_key, ByteSink sink);
  OpeningWriter(OpeningWriter&&) noexcept;
  OpeningWriter& operator=(OpeningWriter&&) noexcept;
  ~OpeningWriter();

  util::Status write(std::span<const std::uint8_t> sealed);
  util::Status finish();

 private:
  OpeningWriter() = default;
  util::Status open_held(bool last);

  std::unique_ptr<SegmentKey> key_;
  std::vector<std::uint8_t> held_;  // at most one sealed segment
  std::vector<std::uint8_t> plain_;
  std::uint64_t index_ = 0;
  ByteSink sink_;
};

}  // namespace vantelo::report_archive
