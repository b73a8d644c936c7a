#pragma once
// Reading the C library's process environment. A value that is not valid
// UTF-8 reads as unset, so that nothing downstream sees undecodable text.
#include <optional>
#include <string>
#include <string_view>

namespace vantelo::util {

bool is_valid_utf8(std::string_view s);
std::optional<std::string> env_var(const char* name);
// Replaces bytes that are not valid UTF-8 with U+FFFD (for messages).
std::string lossy_utf8(std::string_view s);

}  // namespace vantelo::util
