#include "stream_cipher.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "combo_key.h"
#include "lib/deps.h"

namespace vantelo::report_archive {
namespace {

static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == KEY_BYTES);
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == NONCE_PREFIX_BYTES + 4 + 1);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == SEGMENT_TAG_BYTES);

using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES>;

// Holds the decoded key for one payload and wipes it when done.
class SegmentKey {
 public:
  SegmentKey(const deps::Sodium& s, DecodedKey key) : s_(s), key_(key) {}
  ~SegmentKey() { s_.memzero(&key_, sizeof key_); }
  SegmentKey(const SegmentKey&) = delete;
  SegmentKey& operator=(const SegmentKey&) = delete;

  const deps::Sodium& sodium() const { return s_; }
  const std::uint8_t* key() const { return key_.key.data(); }

  // The nonce of segment `index`; false once the 32-bit counter is spent.
  bool nonce(std::uint64_t index, bool last, Nonce& out) const {
    if (index > std::numeric_limits<std::uint32_t>::max()) return false;
    std::copy(key_.nonce_prefix.begin(), key_.nonce_prefix.end(), out.begin());
    out[7] = static_cast<std::uint8_t>(index >> 24);
    out[8] = static_cast<std::uint8_t>(index >> 16);
    out[9] = static_cast<std::uint8_t>(index >> 8);
    out[10] = static_cast<std::uint8_t>(index);
    out[11] = last ? 1 : 0;
    return true;
  }

 private:
  const deps::Sodium& s_;
  DecodedKey key_;
};

// Loads libsodium and derives the key of one payload from `combo_key`; the
// decoded text of the key is wiped once the key holds it.
util::Status open_key(std::string_view combo_key, std::optional<SegmentKey>& key) {
  auto so = deps::sodium();
  if (!so) return std::move(so).take_error();
  auto decoded = decode_combo_key(combo_key);
  if (!decoded) return std::move(decoded).take_error();
  key.emplace(**so, *decoded);
  (*so)->memzero(&*decoded, sizeof(DecodedKey));
  return util::ok_status();
}

}  // namespace

util::Status encrypt_v1(std::span<const std::uint8_t> plaintext, std::string_view combo_key,
                        std::vector<std::uint8_t>& out) {
  std::optional<SegmentKey> key;
  if (auto st = open_key(combo_key, key); !st) return st.error();
  const deps::Sodium& s = key->sodium();

  std::size_t segments =
      std::max<std::size_t>(1, (plaintext.size() + SEGMENT_PLAINTEXT_BYTES - 1) / SEGMENT_PLAINTEXT_BYTES);
  out.reserve(out.size() + plaintext.size() + segments * SEGMENT_TAG_BYTES);
  Nonce nonce;
  for (std::size_t i = 0; i < segments; ++i) {
    std::size_t begin = i * SEGMENT_PLAINTEXT_BYTES;
    std::size_t len = std::min(SEGMENT_PLAINTEXT_BYTES, plaintext.size() - begin);
    bool last = i + 1 == segments;
    if (!key->nonce(i, last, nonce)) return util::Error{"encryption failure"};
    std::size_t at = out.size();
    out.resize(at + len + SEGMENT_TAG_BYTES);
    unsigned long long sealed_len = 0;
    if (s.aead_encrypt(out.data() + at, &sealed_len, plaintext.data() + begin, len, nullptr, 0, nullptr, nonce.data(),
                       key->key()) != 0 ||
        sealed_len != len + SEGMENT_TAG_BYTES) {
      out.resize(at);
      return util::Error{"encryption failure"};
    }
  }
  return util::ok_status();
}

util::Result<std::vector<std::uint8_t>> decrypt_v1(std::span<const std::uint8_t> payload, std::string_view combo_key) {
  std::optional<SegmentKey> key;
  if (auto st = open_key(combo_key, key); !st) return st.error();
  const deps::Sodium& s = key->sodium();

  std::vector<std::uint8_t> plain;
  plain.reserve(payload.size());
  Nonce nonce;
  std::size_t pos = 0;
  // The segment that reaches the end of the payload is the final one; an
  // empty payload is an (unopenable) empty final segment.
  for (std::uint64_t i = 0;; ++i) {
    std::size_t len = std::min(SEGMENT_SEALED_BYTES, payload.size() - pos);
    bool last = pos + len == payload.size();
    const char* failure = last ? "decryption failure, last chunk" : "decryption failure";
    if (len < SEGMENT_TAG_BYTES || !key->nonce(i, last, nonce)) return util::Error{failure};
    std::size_t at = plain.size();
    plain.resize(at + len - SEGMENT_TAG_BYTES);
    unsigned long long opened_len = 0;
    if (s.aead_decrypt(plain.data() + at, &opened_len, nullptr, payload.data() + pos, len, nullptr, 0, nonce.data(),
                       key->key()) != 0) {
      return util::Error{failure};
    }
    pos += len;
    if (last) return plain;
  }
}

}  // namespace vantelo::report_archive
