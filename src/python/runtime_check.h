#pragma once
// Start-up check that the running interpreter is the one this library was
// built for.
#include <optional>
#include <string>

namespace vantelo::python {

// Requires the interpreter lock. Returns the failure message, if any.
std::optional<std::string> check_python_runtime();

// Pure part, exposed for tests: the message for a mismatch, if any.
std::optional<std::string> version_mismatch_message(const std::string& built, const std::string& running_version_text);

// The interpreter's full version string (as sys.version); empty until
// record_python_version() has run during initialisation.
const std::string& python_version();
void record_python_version();

}  // namespace vantelo::python
