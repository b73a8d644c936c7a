#pragma once
// The start-up sequence run by vantelo_initialize(mode), and again by the
// fork handling in every child created by fork without execve.
#include <cstdint>
#include <string>

namespace vantelo::lib {

enum class InitializationMode : uint8_t {
  ParentProcessSingleJob = 0,
  ParentProcessMultipleJobs = 1,
  ChildProcessPostFork = 2,
};

struct InitError {
  enum Kind { Runtime, Panic } kind;
  std::string message;
};

// Requires the interpreter lock. Returns true on success; otherwise fills
// `error` (a RuntimeError for a failed job start or a failed start-up check,
// a panic for an internal assertion).
bool initialize(InitializationMode mode, InitError* error);

}  // namespace vantelo::lib
