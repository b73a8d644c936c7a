/*
 * Computes hashes that depend on nothing but their input and fixed seeds, by feeding raw memory to
 * XXH3 field by field. Function ids use a seed of their own, while call stacks take the caller's.
 * Field order, widths and padding all shape the result, so changing one changes the ids.
 */
#include "python/fixed_hash.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vantelo::python {

namespace {

// x86-64 is little-endian: the in-memory bytes are the little-endian form.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

template <class T>
void feed(XXH3_state_t* state, T value) {
  XXH3_64bits_update(state, &value, sizeof value);
}

void feed_text(XXH3_state_t* state, std::string_view text) {
  // With the length first, ("ab", "c") and ("a", "bc") feed different bytes although their joined
  // text is equal.
  feed<uint64_t>(state, text.size());
  XXH3_64bits_update(state, text.data(), text.size());
}

uint64_t function_id_seed() {
  static const uint64_t seed =
      seed_from_keys(0x55bca6ed9272aed6, 0x3d8c845516e33847, 0x2404c8b54307bc21, 0x1b6c57f840dd6f78);
  return seed;
}

}  // namespace

uint64_t seed_from_keys(uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3) {
  const uint64_t keys[4] = {k0, k1, k2, k3};
  return XXH3_64bits(keys, sizeof keys);
}

FunctionId calculate_function_id(std::string_view filename, std::string_view function, int64_t first_line) {
  XXH3_state_t state;
  // Needed for a state on the stack: the seeded reset reads the state's previous seed to decide
  // whether to rebuild its secret.
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, function_id_seed());
  feed_text(&state, filename);
  feed_text(&state, function);
  feed<int64_t>(&state, first_line);
  return FunctionId(XXH3_64bits_digest(&state));
}

uint64_t hash_callstack(const Callstack& callstack, uint64_t seed) {
  struct Record {
    uint64_t function;
    uint32_t kind;
    int32_t value;
  };
  // 8 + 4 + 4 bytes leave no padding, so no indeterminate bytes reach the hash.
  static_assert(sizeof(Record) == 16);
  const auto& calls = callstack.calls();
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, seed);
  feed<uint64_t>(&state, calls.size());
  // Batches keep the per-update overhead off deep stacks.
  Record batch[64];
  size_t n = 0;
  for (const CallSiteId& c : calls) {
    batch[n++] = c.line_number.is_line_number()
                     ? Record{c.function.as_u64(), 0, int32_t(c.line_number.get_line_number())}
                     : Record{c.function.as_u64(), 1, c.line_number.get_bytecode_index()};
    if (n == 64) {
      XXH3_64bits_update(&state, batch, sizeof batch);
      n = 0;
    }
  }
  // The remainder: 130 calls fill two batches and leave n = 2, so 32 bytes; n = 0 adds nothing.
  XXH3_64bits_update(&state, batch, n * sizeof(Record));
  return XXH3_64bits_digest(&state);
}

}  // namespace vantelo::python
