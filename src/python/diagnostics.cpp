// Exported diagnostics, called by the profiled program itself (for example
// through ctypes) to check the call-stack tracking against the interpreter.
//
// They take the interpreter lock themselves: a ctypes.CDLL call releases it
// around the foreign call, and a native thread may call them with no Python
// thread state at all (it then has no frame).
#include <Python.h>
#include <frameobject.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "exports/exported_symbols.h"
#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"
#include "python/eval_hook.h"
#include "python/fingerprint.h"
#include "python/frame_compat.h"
#include "python/memory_reader.h"
#include "python/stack_source.h"
#include "python/thread_stack.h"
#include "python_api/pyutil.h"

namespace vantelo::python {

namespace {

int32_t current_line_number() {
  memory::NoTracking guard = memory::prevent_tracking();
  py::Gil gil;
  const auto position = compat::current_frame_position();
  if (!position) return -1;
  return compat::linetable_of(position->code).get_line_number(position->offset).value_or(-1);
}

// The frames source: its innermost frame is the interpreter's current one,
// at the interpreter's line.
void assert_frames_source_correct(const FramesSource& frames) {
  const auto position = compat::current_frame_position();
  const std::optional<Callstack> stack = frames.current_thread();
  VANTELO_ASSERT(stack.has_value() == position.has_value(), "the frames source disagrees on whether there is a frame");
  if (!position) return;
  const CallSiteId innermost = stack->calls().back();
  VANTELO_ASSERT(std::optional<FunctionId>(innermost.function) == get_code_object_function_id(position->code) ||
                     !get_code_object_function_id(position->code),
                 "the innermost frame read is not the current frame's");
  const auto line = compat::linetable_of(position->code).get_line_number(innermost.line_number.get_bytecode_index());
  const int interpreter_line = PyFrame_GetLineNumber(PyEval_GetFrame());
  VANTELO_ASSERT(line == std::optional<int32_t>(interpreter_line), "read line " + std::to_string(line.value_or(-1)) +
                                                                       " but the interpreter is at line " +
                                                                       std::to_string(interpreter_line));
}

void assert_frame_correct() {
  memory::NoTracking guard = memory::prevent_tracking();
  py::Gil gil;
  if (const FramesSource* frames = frames_source()) return assert_frames_source_correct(*frames);
  ThreadStack* stack = current_thread_stack();
  VANTELO_ASSERT(stack != nullptr, "no thread stack");
  const auto position = compat::current_frame_position();
  const std::optional<FunctionId> tracked = stack->current_function_id();
  const std::optional<FunctionId> expected =
      position ? get_code_object_function_id(position->code) : std::optional<FunctionId>();
  VANTELO_ASSERT(tracked == expected, "the innermost tracked function is not the current frame's");
  if (!position) return;
  auto reader = MemoryReader::open();
  VANTELO_ASSERT(reader.ok(), reader.ok() ? std::string() : reader.error().message);
  const int32_t offset = stack->get_current_bytecode_index(reader.value());
  const auto line = compat::linetable_of(position->code).get_line_number(offset);
  const int interpreter_line = PyFrame_GetLineNumber(PyEval_GetFrame());
  VANTELO_ASSERT(line == std::optional<int32_t>(interpreter_line), "tracked line " + std::to_string(line.value_or(-1)) +
                                                                       " but the interpreter is at line " +
                                                                       std::to_string(interpreter_line));
}

}  // namespace

}  // namespace vantelo::python

VANTELO_EXPORT int32_t vantelo_get_current_line_number() {
  try {
    return vantelo::python::current_line_number();
  } catch (const vantelo::panics::Panic&) {
    return -1;
  }
}

// A failed check is a fatal internal error: the message, then abort.
VANTELO_EXPORT void vantelo_assert_frame_correct() {
  try {
    vantelo::python::assert_frame_correct();
  } catch (const vantelo::panics::Panic&) {
    std::abort();
  }
}

// hash1 XOR hash2 of the calling thread's call-stack fingerprint (announcing
// the stack if new); 0 if computing it failed.
VANTELO_EXPORT uint64_t vantelo_get_callstack_fingerprint() {
  vantelo::memory::NoTracking guard = vantelo::memory::prevent_tracking();
  try {
    const auto f = vantelo::python::get_current_thread_callstack_fingerprint();
    return f.hash1 ^ f.hash2;
  } catch (const vantelo::panics::Panic&) {
    return 0;
  }
}
