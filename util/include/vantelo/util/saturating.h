#pragma once
// Unsigned arithmetic that stops at the type's largest value instead of
// wrapping: a count or size that overflows is shown as "a lot", never as a
// small number. Usable on the allocator's hot path (no branch beyond the
// carry test, no call).
#include <limits>
#include <type_traits>

namespace vantelo::util {

template <class T>
constexpr T saturating_add(T a, T b) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <class T>
constexpr T saturating_mul(T a, T b) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

}  // namespace vantelo::util
