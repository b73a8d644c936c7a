/*
 * Checks how the text form of a combined key is generated and parsed. The decode tests build their
 * input from counting bytes 0, 1, 2, ..., so a decoded byte's value tells which offset it came
 * from. Valid, over-long and malformed texts all pass through decode_combo_key, and for the
 * malformed ones the exact error message is compared.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "combo_key.h"
#include "report_archive_test_util.h"

namespace vantelo::report_archive {
namespace {

// Standard Base64 without padding of `n` bytes 0, 1, 2, ... (computed here
// independently of the decoder under test).
std::string base64_of_counting_bytes(std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | static_cast<std::uint8_t>(i);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  // Left-over bits move to the top of a final character and its low bits stay zero. For n = 40,
  // byte 39 (0x27) leaves the bits 11, which become 48, the letter w.
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

TEST(ComboKey, GeneratedKeysAre52Base64CharsDecodingTo39FreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string key = testing::make_key();
    ASSERT_EQ(key.size(), COMBO_KEY_CHARS);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos)
        << key;
    ASSERT_TRUE(decode_combo_key(key).ok()) << key;
    EXPECT_TRUE(seen.insert(key).second) << "key repeated: " << key;
  }
}

TEST(ComboKey, DecodeSplitsKeyAndNoncePrefix) {
  auto decoded = decode_combo_key(base64_of_counting_bytes(39));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  for (std::size_t i = 0; i < KEY_BYTES; ++i) EXPECT_EQ(decoded->key[i], i);
  // The count runs on across the split, so the first prefix byte must equal KEY_BYTES, not 0.
  for (std::size_t i = 0; i < NONCE_PREFIX_BYTES; ++i) EXPECT_EQ(decoded->nonce_prefix[i], KEY_BYTES + i);
}

TEST(ComboKey, BytesBeyondThe39thAreIgnored) {
  auto longer = decode_combo_key(base64_of_counting_bytes(45));
  auto exact = decode_combo_key(base64_of_counting_bytes(39));
  ASSERT_TRUE(longer.ok()) << longer.error().message;
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(longer->key, exact->key);
  EXPECT_EQ(longer->nonce_prefix, exact->nonce_prefix);
}

TEST(ComboKey, DecodeErrors) {
  // Some cases would break two rules, and the expected message fixes which one is reported.
  // Inserting a space into the 52 characters gives 53, a bad length too, yet the character error
  // must win. Appending "A" also gives 53, but with valid characters only, so there the length is
  // reported.
  std::string good = base64_of_counting_bytes(39);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Key is too short"},
      {base64_of_counting_bytes(31), "Key is too short"},  // no room for the nonce prefix
      {base64_of_counting_bytes(35), "Key is too short"},  // nonce prefix incomplete
      {base64_of_counting_bytes(38), "Key is too short"},
      {good.substr(0, 51) + "=", "Invalid Base64 character '=' at offset 51"},
      {base64_of_counting_bytes(40) + "==", "Invalid Base64 character '=' at offset 54"},  // padding not accepted
      {"-" + good.substr(1), "Invalid Base64 character '-' at offset 0"},  // URL-safe alphabet is not ours
      {good.substr(0, 10) + " " + good.substr(10), "Invalid Base64 character byte 32 at offset 10"},
      {good + "A", "Invalid Base64 length 53"},
      // 52 characters hold 39 bytes exactly; 54 hold 40 bytes and 4 spare
      // bits, which must be zero: "/" sets them.
      {base64_of_counting_bytes(40).substr(0, 53) + "/", "Invalid trailing bits in the last Base64 character"},
  };
  for (const auto& c : cases) {
    auto r = decode_combo_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace vantelo::report_archive
