/*
 * Compares the running interpreter's major and minor version with the one set at build time and
 * words any difference as a message for the caller to report. Separately, it keeps a copy of the
 * interpreter's version string, which can then be read without calling Python.
 */
#include "python/runtime_check.h"

#include <Python.h>

#include <cstdio>

namespace vantelo::python {

namespace {
std::string& python_version_slot() {
  static std::string v;
  return v;
}
}  // namespace

const std::string& python_version() { return python_version_slot(); }

void record_python_version() { python_version_slot() = Py_GetVersion(); }

std::optional<std::string> version_mismatch_message(const std::string& built, const std::string& running_version_text) {
  int major = 0, minor = 0;
  // Only the two leading numbers count: "3.10.12 (main)" gives 3 and 10, so `running` is "3.10".
  // `built` must have that same two-part form, since the comparison below is of whole strings.
  if (std::sscanf(running_version_text.c_str(), "%d.%d", &major, &minor) != 2) {
    return "Startup check failed: Vantelo could not parse the running Python version \"" + running_version_text +
           "\". Please file a bug!";
  }
  const std::string running = std::to_string(major) + "." + std::to_string(minor);
  if (running == built) return std::nullopt;
  return "Startup check failed: Vantelo main library code was compiled against Python " + built + ", but Python " +
         running + " is running. Please file a bug!";
}

std::optional<std::string> check_python_runtime() {
  return version_mismatch_message(VANTELO_PYTHON_VERSION, Py_GetVersion());
}

}  // namespace vantelo::python
