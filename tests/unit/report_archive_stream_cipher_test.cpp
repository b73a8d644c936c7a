/*
 * Encrypts byte patterns and checks the result at two levels: each sealed segment is opened
 * directly through libsodium with a hand-built nonce, and whole payloads go back through
 * decrypt_v1. Plaintext is cut into pieces of at most 1000 bytes, each growing by a 16-byte tag.
 * Segment position and the last flag are part of the nonce, so moving or dropping segments makes
 * decryption fail. The error text tells whether the failing segment was taken as the last one.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "combo_key.h"
#include "lib/deps.h"
#include "report_archive_test_util.h"
#include "stream_cipher.h"

namespace vantelo::report_archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values repeat every 256 bytes, which does not divide 1000, so neighbouring segments differ: byte
// 0 is 7 while byte 1000 is 31. Slices joined in the wrong order would therefore show.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

Bytes encrypt(const Bytes& plain, const std::string& key) {
  Bytes out;
  util::Status st = encrypt_v1(plain, key, out);
  // A failure is recorded without ending the test, because a fatal assertion cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(st.ok()) << st.error().message;
  return out;
}

// Opens one sealed segment with the nonce built here by hand, independently
// of the code under test: prefix || big-endian counter || last flag.
std::optional<Bytes> open_segment(const std::string& combo_key, std::span<const std::uint8_t> sealed,
                                  std::uint32_t index, bool last) {
  // The key text must decode and the segment must hold at least a whole tag, since the plaintext
  // size is found by subtracting the tag length.
  auto key = decode_combo_key(combo_key);
  const deps::Sodium& s = **deps::sodium();
  std::array<std::uint8_t, 12> nonce{};
  std::copy(key->nonce_prefix.begin(), key->nonce_prefix.end(), nonce.begin());
  // Four bytes follow the seven-byte prefix, highest first: index 258 is stored as 0, 0, 1, 2.
  nonce[7] = index >> 24;
  nonce[8] = (index >> 16) & 0xff;
  nonce[9] = (index >> 8) & 0xff;
  nonce[10] = index & 0xff;
  nonce[11] = last ? 1 : 0;
  Bytes plain(sealed.size() - SEGMENT_TAG_BYTES);
  unsigned long long len = 0;
  // The null pointer with length 0 means no additional data is authenticated. A nonzero result
  // means the tag did not match under this key and nonce.
  if (s.aead_decrypt(plain.data(), &len, nullptr, sealed.data(), sealed.size(), nullptr, 0, nonce.data(),
                     key->key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

TEST(StreamCipher, SegmentLayoutAtBoundaries) {
  // Sizes follow from the split: 2345 is 1000 + 1000 + 345, giving 1016, 1016 and 361. For 2000
  // the second full segment is itself the last, with no empty one after it.
  std::string key = testing::make_key();
  struct Case {
    std::size_t plain;
    std::vector<std::size_t> sealed_segments;
  } cases[] = {
      {0, {16}},                                                 // an empty plaintext is one empty final segment
      {1, {17}},          {999, {1015}},        {1000, {1016}},  // exactly one full segment, marked final
      {1001, {1016, 17}}, {2000, {1016, 1016}}, {2345, {1016, 1016, 361}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    Bytes plain = pattern(c.plain);
    Bytes sealed = encrypt(plain, key);
    std::size_t total = 0;
    for (auto n : c.sealed_segments) total += n;
    // Must hold before the loop, which cuts subspans at these offsets.
    ASSERT_EQ(sealed.size(), total);

    // Each segment opens on its own under the documented nonce, with the
    // last flag set on the final segment only, and gives back its slice.
    Bytes joined;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < c.sealed_segments.size(); ++i) {
      bool last = i + 1 == c.sealed_segments.size();
      auto seg = std::span<const std::uint8_t>(sealed).subspan(pos, c.sealed_segments[i]);
      // Opening with the opposite flag must fail, which proves the flag takes part in
      // authentication and is not just ignored.
      EXPECT_FALSE(open_segment(key, seg, static_cast<std::uint32_t>(i), !last)) << "segment " << i;
      auto opened = open_segment(key, seg, static_cast<std::uint32_t>(i), last);
      ASSERT_TRUE(opened) << "segment " << i;
      joined.insert(joined.end(), opened->begin(), opened->end());
      pos += c.sealed_segments[i];
    }
    EXPECT_EQ(joined, plain);

    auto round = decrypt_v1(sealed, key);
    ASSERT_TRUE(round.ok()) << round.error().message;
    EXPECT_EQ(*round, plain);
  }
}

TEST(StreamCipher, WrongKeyFailsAtTheFirstSegment) {
  std::string key = testing::make_key(), other = testing::make_key();
  // 5000 bytes make five segments, so the first failure is on one that is not last. The 1000-byte
  // case below has a single segment, which is also the last, hence the other message.
  auto many = decrypt_v1(encrypt(pattern(5000), key), other);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message, "decryption failure");
  auto single = decrypt_v1(encrypt(pattern(1000), key), other);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().message, "decryption failure, last chunk");
}

TEST(StreamCipher, DamagedPayloadsFail) {
  std::string key = testing::make_key(), other = testing::make_key();
  const Bytes good = encrypt(pattern(3500), key);  // segments 1016, 1016, 1016, 516
  ASSERT_EQ(good.size(), 3 * 1016 + 516u);
  // Same plaintext length, so its segments have the same boundaries and its tail fits exactly
  // after the first three of the good payload.
  const Bytes foreign_tail = encrypt(pattern(3500), other);

  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
  auto swapped = [&] {
    Bytes b = good;
    std::swap_ranges(b.begin(), b.begin() + 1016, b.begin() + 1016);
    return b;
  }();
  // The last segment sealed under another key: everything before it opens.
  auto spliced = [&] {
    Bytes b = cut(3 * 1016);
    b.insert(b.end(), foreign_tail.begin() + 3 * 1016, foreign_tail.end());
    return b;
  }();
  auto appended = good;
  appended.push_back(0);

  // A cut at 3 * 1016 leaves intact segments, but the third was sealed with last flag 0 and is now
  // opened with 1. A cut at 1016 + 10 leaves ten bytes, less than a tag. Swapping puts a segment
  // sealed with counter 1 where counter 0 is used. An empty payload is refused because even an
  // empty plaintext seals to 16 bytes.
  struct Case {
    const char* what;
    Bytes payload;
    const char* error;
  } cases[] = {
      {"byte flipped in the first segment", flip(0), "decryption failure"},
      {"tag byte flipped in the second segment", flip(2 * 1016 - 1), "decryption failure"},
      {"byte flipped in the last segment", flip(good.size() - 20), "decryption failure, last chunk"},
      {"tag byte flipped in the last segment", flip(good.size() - 1), "decryption failure, last chunk"},
      {"cut at a segment boundary", cut(3 * 1016), "decryption failure, last chunk"},
      {"cut at the first boundary", cut(1016), "decryption failure, last chunk"},
      {"cut by one byte", cut(good.size() - 1), "decryption failure, last chunk"},
      {"cut inside the tag of a segment", cut(1016 + 10), "decryption failure, last chunk"},
      {"empty", Bytes(), "decryption failure, last chunk"},
      {"first two segments swapped", swapped, "decryption failure"},
      {"last segment from another key", spliced, "decryption failure, last chunk"},
      {"a byte appended", appended, "decryption failure, last chunk"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_v1(c.payload, key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

TEST(StreamCipher, BadKeyTextIsReportedBeforeAnyWork) {
  Bytes out;
  // "AAAA" is valid Base64 for three bytes, so only its length is at fault.
  util::Status st = encrypt_v1(pattern(10), "AAAA", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Key is too short");
  EXPECT_TRUE(out.empty());
  // These bytes are no valid payload either, so the key message shows that the key is checked
  // first.
  auto r = decrypt_v1(pattern(100), "AAAA");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Key is too short");
}

}  // namespace
}  // namespace vantelo::report_archive
