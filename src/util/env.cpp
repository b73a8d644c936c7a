/*
 * Wraps getenv, returning an owned string.
 */
#include "util/env.h"

#include <cstdlib>

#include "vantelo/util/utf8.h"

namespace vantelo::util {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  // Copied, since a later setenv may invalidate the pointer.
  return std::string(v);
}

}  // namespace vantelo::util
