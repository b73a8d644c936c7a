#pragma once
// Reading the C library's process environment. A value that is not valid
// UTF-8 reads as unset, so that nothing downstream sees undecodable text.
#include <optional>
#include <string>

namespace vantelo::util {

std::optional<std::string> env_var(const char* name);

}  // namespace vantelo::util
