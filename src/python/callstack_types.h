#pragma once
// The call-stack value types this directory produces (owned by memtrack and
// the state-thread commands), under the names used here.
#include <cstdint>
#include <utility>
#include <vector>

#include "memtrack/src/memorytracking/callstack.h"
#include "memtrack/src/python/linetable.h"
#include "state_thread/commands.h"

namespace vantelo::python {

using memtrack::CallSiteId;
using memtrack::Callstack;
using memtrack::FunctionId;
using memtrack::LineNumberInfo;
using memtrack::Linetable;
using memtrack::LinetableFormat;
using state_thread::CallstackFingerprint;

// Stands for a frame whose code object could not be identified; no function
// is ever registered under it.
inline constexpr FunctionId UNIDENTIFIED_FUNCTION_ID = FunctionId::UNKNOWN;

inline CallSiteId make_call_site(uint64_t function, int32_t bytecode_index) {
  return CallSiteId{FunctionId(function), LineNumberInfo::BytecodeIndex(bytecode_index)};
}

}  // namespace vantelo::python
