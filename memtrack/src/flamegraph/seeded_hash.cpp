/*
 * Turns the PYTHONHASHSEED setting into hasher keys and hashes bytes under them. The text is
 * parsed into an optional seed, the seed (or the random device when there is none) fills four
 * keys, and those are folded into the single seed the byte hash takes.
 */
#include "flamegraph/seeded_hash.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

#include "util/fatal.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vantelo::memtrack {

std::optional<std::uint64_t> parse_hash_seed(const char* value) {
  if (value == nullptr || *value == '\0' || std::strcmp(value, "random") == 0) return std::nullopt;
  const char* end = value + std::strlen(value);
  std::uint64_t seed = 0;
  // from_chars takes digits only: no sign, no spaces, no overflow.
  auto [ptr, ec] = std::from_chars(value, end, seed);
  // "12x" parses as 12 without an error but stops at the x, so the end position is checked too.
  if (ec != std::errc() || ptr != end) fatal(std::string("PYTHONHASHSEED is not an unsigned number: ") + value);
  return seed;
}

std::optional<std::uint64_t> python_hash_seed() {
  static const std::optional<std::uint64_t> seed = parse_hash_seed(std::getenv("PYTHONHASHSEED"));
  return seed;
}

HashKeys HashKeys::random() {
  std::random_device device;
  HashKeys k;
  // Each draw gives 32 bits, so two fill one key.
  for (std::uint64_t& key : k.keys) key = (std::uint64_t{device()} << 32) | device();
  return k;
}

HashKeys HashKeys::from_environment() {
  if (std::optional<std::uint64_t> seed = python_hash_seed()) return from_seed(*seed);
  return random();
}

std::uint64_t HashKeys::xxh3_seed() const { return XXH3_64bits(keys.data(), sizeof keys); }

std::uint64_t seeded_hash_bytes(std::uint64_t xxh3_seed, const void* data, std::size_t size) {
  return XXH3_64bits_withSeed(data, size, xxh3_seed);
}

}  // namespace vantelo::memtrack
