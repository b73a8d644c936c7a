#pragma once
// The call-stack value types this directory produces, in one place.
//
// Interim definitions: the tracker's own FunctionId / LineNumberInfo /
// CallSiteId / Callstack and the Linetable land in memtrack/. When they do,
// this header turns into a list of using-declarations and the two adapters
// below (`make_call_site`, `callstack_from_vec`), so the rest of
// src/python/ does not change.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantelo::python {

using FunctionId = uint64_t;

// Stands for a frame whose code object could not be identified; no function
// is ever registered under it.
inline constexpr FunctionId UNIDENTIFIED_FUNCTION_ID = UINT64_MAX;

struct LineNumberInfo {
  enum Kind : uint32_t { LineNumber = 0, BytecodeIndex = 1 };
  Kind kind = BytecodeIndex;
  int32_t value = 0;  // u32 for LineNumber, i32 for BytecodeIndex
  friend bool operator==(const LineNumberInfo&, const LineNumberInfo&) = default;
};

struct CallSiteId {
  FunctionId function = 0;
  LineNumberInfo line_number;
  friend bool operator==(const CallSiteId&, const CallSiteId&) = default;
};

struct Callstack {
  std::vector<CallSiteId> calls;  // outermost first
  friend bool operator==(const Callstack&, const Callstack&) = default;
};

inline CallSiteId make_call_site(FunctionId function, int32_t bytecode_index) {
  return CallSiteId{function, LineNumberInfo{LineNumberInfo::BytecodeIndex, bytecode_index}};
}
inline Callstack callstack_from_vec(std::vector<CallSiteId> calls) { return Callstack{std::move(calls)}; }
inline const std::vector<CallSiteId>& callstack_calls(const Callstack& c) { return c.calls; }

// A copy of a code object's line number table and its first line.
struct Linetable {
  std::string table;
  int32_t function_line_number = 0;
};

}  // namespace vantelo::python
