#pragma once
// Set-up shared by the tests of the state thread's TrackerState and of what
// is drawn from it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "state_thread/commands.h"
#include "state_thread/function_registry.h"
#include "state_thread/tracker_state.h"

namespace vantelo::state_thread::testing {

// A call stack from (function id, bytecode offset) pairs, outermost first.
inline Callstack stack(std::initializer_list<std::pair<uint64_t, int32_t>> frames) {
  std::vector<memtrack::CallSiteId> calls;
  for (auto [f, i] : frames) calls.push_back({FunctionId(f), memtrack::LineNumberInfo::BytecodeIndex(i)});
  return Callstack::from_vec(calls);
}

// Registers function 1, "outer", and 2, the entry point, in runner.py, both
// without a line table, and 3, "f" in user.py, whose line table (lnotab,
// returned) puts offsets 0 and 1 on line 10 and offsets from 2 on line 11.
inline Linetable register_entry_point_functions(TrackerState& s) {
  Linetable lt;
  lt.table = {2, 1};
  lt.function_line_number = 10;
  s.run(RegisterFunctionCommand{FunctionId(1), "runner.py", "outer", {}});
  s.run(RegisterFunctionCommand{FunctionId(2), "runner.py", std::string(ENTRYPOINT_FUNCTION_NAME), {}});
  s.run(RegisterFunctionCommand{FunctionId(3), "user.py", "f", lt});
  return lt;
}

}  // namespace vantelo::state_thread::testing
