#pragma once
// Hashes that every process of one run computes identically: XXH3 with a
// seed derived from fixed 64-bit keys (never from randomness or addresses).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "python/callstack_types.h"

namespace vantelo::python {

// XXH3-64 of the little-endian bytes of the four keys; the seed of a hasher.
uint64_t seed_from_keys(uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3);

// The function id of (file name, function name, first line). Each text is
// hashed as its length (u64, little-endian) then its bytes, so no two
// different pairs of names meet; the line as an i64.
FunctionId calculate_function_id(std::string_view filename, std::string_view function, int64_t first_line);

// XXH3-64 with `seed` of the call sites in order: the count (u64), then per
// frame the function id (u64), the LineNumberInfo variant (u32) and its
// value (i32), all little-endian. Nothing else of the Callstack is hashed.
uint64_t hash_callstack(const Callstack& callstack, uint64_t seed);

}  // namespace vantelo::python
