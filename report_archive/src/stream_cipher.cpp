/*
 * Encrypts and decrypts a byte stream as a run of ChaCha20-Poly1305 segments, each with its own
 * tag and a nonce made from the key's prefix, a segment counter and a last-segment flag. Both
 * writers gather input in a one-segment buffer and process a full one only when another byte
 * arrives or finish() is called, because only then is it known whether it is the last. Counter and
 * flag make a reordered, dropped or cut-off segment fail to decrypt. finish() must end every
 * stream, and it drops the key, after which the writer refuses further calls.
 */
#include "stream_cipher.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "combo_key.h"
#include "lib/deps.h"

namespace vantelo::report_archive {

using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES>;

// Holds the decoded key for one payload and wipes it when done.
class SegmentKey {
 public:
  // The function table is held by reference and must outlive this object; the one from
  // deps::sodium() is static.
  SegmentKey(const deps::Sodium& s, DecodedKey key) : s_(s), key_(key) {}
  // Unlike a plain memset of memory about to be freed, sodium_memzero is not optimised away.
  ~SegmentKey() { s_.memzero(&key_, sizeof key_); }
  // With copying off, moving a writer passes on the pointer to this object and leaves the key
  // bytes where they are.
  SegmentKey(const SegmentKey&) = delete;
  SegmentKey& operator=(const SegmentKey&) = delete;

  const deps::Sodium& sodium() const { return s_; }
  const std::uint8_t* key() const { return key_.key.data(); }

  // The nonce of segment `index`; false once the 32-bit counter is spent.
  bool nonce(std::uint64_t index, bool last, Nonce& out) const {
    // The last usable index is 4294967295. One more would wrap the counter to 0 and repeat a nonce
    // under the same key, which breaks this cipher.
    if (index > std::numeric_limits<std::uint32_t>::max()) return false;
    std::copy(key_.nonce_prefix.begin(), key_.nonce_prefix.end(), out.begin());
    // The prefix fills bytes 0 to 6, and the counter follows with its high byte first. Index 258
    // as the last segment gives 0, 0, 1, 2 and then the flag 1.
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

namespace {

static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == KEY_BYTES);
// 12 = 7 + 4 + 1: this ties the fixed offsets 7 to 11 in nonce() to the prefix length.
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == NONCE_PREFIX_BYTES + 4 + 1);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == SEGMENT_TAG_BYTES);

// Loads libsodium and derives the key of one payload from `combo_key`; the
// decoded text of the key is wiped once the key holds it.
util::Status open_key(std::string_view combo_key, std::unique_ptr<SegmentKey>& key) {
  auto so = deps::sodium();
  if (!so) return std::move(so).take_error();
  auto decoded = decode_combo_key(combo_key);
  if (!decoded) return std::move(decoded).take_error();
  key = std::make_unique<SegmentKey>(**so, *decoded);
  (*so)->memzero(&*decoded, sizeof(DecodedKey));
  return util::ok_status();
}

// Sealed segments are handed to the sink in pieces of about this size.
constexpr std::size_t OUTPUT_PIECE = 64 * SEGMENT_SEALED_BYTES;

}  // namespace

util::Result<SealingWriter> SealingWriter::create(std::string_view combo_key, ByteSink sink) {
  SealingWriter w;
  if (auto st = open_key(combo_key, w.key_); !st) return st.error();
  w.held_.reserve(SEGMENT_PLAINTEXT_BYTES);
  // out_ is below OUTPUT_PIECE whenever a segment is added, so room for one more avoids a
  // reallocation.
  w.out_.reserve(OUTPUT_PIECE + SEGMENT_SEALED_BYTES);
  w.sink_ = std::move(sink);
  return w;
}

// Defaulted here, where SegmentKey is complete, as the unique_ptr needs. A moved-from writer has a
// null key_, so its write() and finish() return an error.
SealingWriter::SealingWriter(SealingWriter&&) noexcept = default;
SealingWriter& SealingWriter::operator=(SealingWriter&&) noexcept = default;
SealingWriter::~SealingWriter() = default;

// Appends the sealed form of held_ to out_. held_ may be empty: a stream with no data becomes one
// segment holding just a tag.
util::Status SealingWriter::seal_held(bool last) {
  const deps::Sodium& s = key_->sodium();
  Nonce nonce;
  if (!key_->nonce(index_, last, nonce)) return util::Error{"encryption failure"};
  const std::size_t at = out_.size();
  // The resize may move the buffer, so the output address is taken only afterwards.
  out_.resize(at + held_.size() + SEGMENT_TAG_BYTES);
  unsigned long long sealed_len = 0;
  if (s.aead_encrypt(out_.data() + at, &sealed_len, held_.data(), held_.size(), nullptr, 0, nullptr, nonce.data(),
                     key_->key()) != 0 ||
      sealed_len != held_.size() + SEGMENT_TAG_BYTES) {
    out_.resize(at);
    return util::Error{"encryption failure"};
  }
  // The counter moves on before held_ is filled again, so the next segment gets a new nonce.
  ++index_;
  held_.clear();
  // The last segment flushes whatever has gathered, however little.
  if (out_.size() >= OUTPUT_PIECE || last) {
    util::Status st = sink_(out_);
    out_.clear();
    return st;
  }
  return util::ok_status();
}

util::Status SealingWriter::write(std::span<const std::uint8_t> plaintext) {
  if (!key_) return util::Error{"the encrypted payload is already finished"};
  while (!plaintext.empty()) {
    // A full segment is sealed only now that a byte follows it: it is not
    // the last.
    if (held_.size() == SEGMENT_PLAINTEXT_BYTES) {
      if (auto st = seal_held(false); !st) return st;
    }
    // Two full segments and one byte, written to an empty writer, seal two segments and leave one
    // byte held.
    const std::size_t take = std::min(SEGMENT_PLAINTEXT_BYTES - held_.size(), plaintext.size());
    held_.insert(held_.end(), plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(take));
    plaintext = plaintext.subspan(take);
  }
  return util::ok_status();
}

util::Status SealingWriter::finish() {
  if (!key_) return util::Error{"the encrypted payload is already finished"};
  util::Status st = seal_held(true);
  // Wipes the key even if sealing failed, and the null pointer marks the writer as finished.
  key_.reset();
  return st;
}

util::Result<OpeningWriter> OpeningWriter::create(std::string_view combo_key, ByteSink sink) {
  OpeningWriter w;
  if (auto st = open_key(combo_key, w.key_); !st) return st.error();
  w.held_.reserve(SEGMENT_SEALED_BYTES);
  // Sized once and never resized, since decryption writes through data() and the real length is
  // returned separately.
  w.plain_.resize(SEGMENT_PLAINTEXT_BYTES);
  w.sink_ = std::move(sink);
  return w;
}

OpeningWriter::OpeningWriter(OpeningWriter&&) noexcept = default;
OpeningWriter& OpeningWriter::operator=(OpeningWriter&&) noexcept = default;
OpeningWriter::~OpeningWriter() = default;

util::Status OpeningWriter::open_held(bool last) {
  const deps::Sodium& s = key_->sodium();
  const char* failure = last ? "decryption failure, last chunk" : "decryption failure";
  Nonce nonce;
  // An empty stream fails here with 0 bytes held, while an encrypted empty plaintext still has its
  // 16-byte tag.
  if (held_.size() < SEGMENT_TAG_BYTES || !key_->nonce(index_, last, nonce)) return util::Error{failure};
  unsigned long long opened_len = 0;
  if (s.aead_decrypt(plain_.data(), &opened_len, nullptr, held_.data(), held_.size(), nullptr, 0, nonce.data(),
                     key_->key()) != 0) {
    return util::Error{failure};
  }
  ++index_;
  held_.clear();
  // Plaintext goes out segment by segment, so the sink has data before the end is verified; it
  // counts as complete only once finish() succeeds. The span points into plain_, which the next
  // segment overwrites.
  return sink_(std::span<const std::uint8_t>(plain_.data(), static_cast<std::size_t>(opened_len)));
}

util::Status OpeningWriter::write(std::span<const std::uint8_t> sealed) {
  if (!key_) return util::Error{"the encrypted payload is already finished"};
  while (!sealed.empty()) {
    // A full segment waits here too, since opening it with the wrong flag would fail.
    if (held_.size() == SEGMENT_SEALED_BYTES) {
      if (auto st = open_held(false); !st) return st;
    }
    const std::size_t take = std::min(SEGMENT_SEALED_BYTES - held_.size(), sealed.size());
    held_.insert(held_.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(take));
    sealed = sealed.subspan(take);
  }
  return util::ok_status();
}

util::Status OpeningWriter::finish() {
  if (!key_) return util::Error{"the encrypted payload is already finished"};
  // If the stream was cut at a segment boundary, the held segment was sealed with flag 0 and fails
  // when opened with 1.
  util::Status st = open_held(true);
  key_.reset();
  return st;
}

util::Status encrypt_v1(std::span<const std::uint8_t> plaintext, std::string_view combo_key,
                        std::vector<std::uint8_t>& out) {
  auto w = SealingWriter::create(combo_key, vector_sink(out));
  if (!w) return w.error();
  if (auto st = w->write(plaintext); !st) return st;
  return w->finish();
}

util::Result<std::vector<std::uint8_t>> decrypt_v1(std::span<const std::uint8_t> payload, std::string_view combo_key) {
  std::vector<std::uint8_t> plain;
  // Each segment loses its tag, so the plaintext is shorter than the payload and this one
  // reservation is enough.
  plain.reserve(payload.size());
  auto w = OpeningWriter::create(combo_key, vector_sink(plain));
  if (!w) return w.error();
  if (auto st = w->write(payload); !st) return st.error();
  // The plaintext is returned only after this succeeds, so a truncated payload yields an error and
  // no partial data.
  if (auto st = w->finish(); !st) return st.error();
  return plain;
}

}  // namespace vantelo::report_archive
