#pragma once
// Hash maps of the memory tracking library whose layout can be made to
// repeat from run to run.
//
// With PYTHONHASHSEED fixed, Python's own dictionaries and sets iterate the
// same way in every run; the maps built here follow suit, so the call-stack
// interner's maps (and anything drawn in their iteration order) repeat too.
// Without it (unset or "random") every map gets fresh random keys, which is
// what purely local maps want.
//
// The hasher hashes a key's bytes with XXH3: integers and other types whose
// bytes are their value, text, and call stacks (their frames; the cached id
// never takes part, as in Callstack's equality).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "memorytracking/callstack.h"

namespace vantelo::memtrack {

// PYTHONHASHSEED's value as a seed: absent for unset (nullptr), "random" or
// empty text (the interpreter treats an empty setting as unset); otherwise an
// unsigned 64-bit decimal number. Any other text is an internal failure
// (fatal), as the run could not honour it.
std::optional<std::uint64_t> parse_hash_seed(const char* value);

// parse_hash_seed of the environment, read once per process on first use.
std::optional<std::uint64_t> python_hash_seed();

// The four keys of a hasher: s, s + 1, s + 2, s + 3 (wrapping) for a seed s.
struct HashKeys {
  std::array<std::uint64_t, 4> keys{};

  static HashKeys from_seed(std::uint64_t s) { return HashKeys{{s, s + 1, s + 2, s + 3}}; }
  static HashKeys random();
  // From python_hash_seed(), or random() without one.
  static HashKeys from_environment();

  // The four keys folded into the one 64-bit seed XXH3 takes.
  std::uint64_t xxh3_seed() const;
};

// XXH3 of the bytes with a seed from HashKeys::xxh3_seed().
std::uint64_t seeded_hash_bytes(std::uint64_t xxh3_seed, const void* data, std::size_t size);

template <class K>
class SeededHasher {
 public:
  explicit SeededHasher(HashKeys keys = HashKeys::from_environment()) : keys_(keys), seed_(keys.xxh3_seed()) {}

  std::size_t operator()(const K& key) const {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      std::string_view text = key;
      return seeded_hash_bytes(seed_, text.data(), text.size());
    } else if constexpr (std::is_same_v<K, Callstack>) {
      const auto& calls = key.calls();
      return seeded_hash_bytes(seed_, calls.data(), calls.size() * sizeof(CallSiteId));
    } else {
      static_assert(std::has_unique_object_representations_v<K>, "hash only keys whose bytes are their value");
      return seeded_hash_bytes(seed_, &key, sizeof key);
    }
  }

  const HashKeys& keys() const { return keys_; }

 private:
  HashKeys keys_;
  std::uint64_t seed_;
};

// Frames are hashed as their bytes: no padding may take part.
static_assert(std::has_unique_object_representations_v<CallSiteId>);

template <class K, class V>
using SeededHashMap = std::unordered_map<K, V, SeededHasher<K>>;

// An empty map with a hasher keyed from PYTHONHASHSEED (or randomly).
template <class K, class V>
SeededHashMap<K, V> new_hashmap() {
  return SeededHashMap<K, V>(0, SeededHasher<K>(HashKeys::from_environment()));
}

}  // namespace vantelo::memtrack
