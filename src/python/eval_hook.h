#pragma once
// The frame evaluation hook: every Python frame passes through eval_wrapper
// (frame_compat.cpp), which pushes the frame's function id and call
// position onto the thread's ThreadStack around the default evaluator.
//
// Function ids live in a code-object extra slot reserved at installation,
// as id + 1 (null: no id yet), so every frame after a function's first call
// costs one slot read.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "python/callstack_types.h"
#include "python/function_ids.h"
#include "python/thread_stack.h"

namespace vantelo::python {

// Index of our extra slot; -1 until install_custom_eval_function() has run.
// Written once, with the interpreter lock held, by the process that loaded
// the library; a forked child inherits it with the code objects' ids.
extern Py_ssize_t PYCODE_INDEX;

// The value of extra slot `index` of `code`, or null when the code object has
// no extra data or too few slots (or `index` is negative): _PyCode_GetExtra
// without its argument checks. The slot array layout (a size followed by the
// slots) is the one CPython 3.6 to 3.13 allocate in Objects/codeobject.c
// (_PyCodeObjectExtra); install_custom_eval_function() checks it at start-up.
inline void* PyCode_GetExtraFast(PyCodeObject* code, Py_ssize_t index) {
  struct CodeObjectExtra {
    Py_ssize_t ce_size;
    void* ce_extras[1];
  };
  const auto* extra = static_cast<const CodeObjectExtra*>(code->co_extra);
  // Unsigned: a negative index is out of range too.
  if (extra == nullptr || size_t(extra->ce_size) <= size_t(index)) return nullptr;
  return extra->ce_extras[index];
}

inline std::optional<FunctionId> get_code_object_function_id(PyCodeObject* code) {
  return slot_to_function_id(reinterpret_cast<uintptr_t>(PyCode_GetExtraFast(code, PYCODE_INDEX)));
}

// Identifies a code object: names, line table, id, announcement, slot.
// Requires the interpreter lock and a NoTracking guard; may panic.
FunctionId set_code_object_function_id(PyCodeObject* code);

// The slow path of prepare_frame_for_tracing: the unidentified id when
// profiling is broken or identification fails (the failure is contained
// here, and the interpreter's pending exception, if any, is preserved).
//
// Not noexcept, like everything that can sit below Python code on a Python
// thread: when the interpreter ends a thread with pthread_exit (a daemon
// thread that outlives finalisation), the forced unwind must pass through
// our frames; a noexcept frame or a swallowing catch turns it into
// std::terminate.
FunctionId identify_code_object(PyCodeObject* code);

// Checked on every frame; only the first frame of a code object leaves the
// fast path.
inline FunctionId prepare_frame_for_tracing(PyCodeObject* code) {
  // Invariant: a frame always has code.
  if (code == nullptr) [[unlikely]]
    std::abort();
  // An unreserved slot (-1) reads as empty and is caught on the slow path.
  const uintptr_t slot = reinterpret_cast<uintptr_t>(PyCode_GetExtraFast(code, PYCODE_INDEX));
  if (slot != 0) [[likely]]
    return FunctionId(slot - 1);
  return identify_code_object(code);
}

// The calling thread's stack went from empty to one frame / back to empty:
// list it in / remove it from ALL_THREAD_FRAMES.
void on_first_frame(ThreadStack* stack) noexcept;
void on_last_frame() noexcept;

// The stack source when VANTELO_STACKS is not set. Frames on 3.12 on: there
// any evaluation hook changes what sys.settrace and sys.monitoring report
// (so coverage tools and debuggers see other events in a profiled run), and
// it costs the most, since with it the interpreter stops inlining
// Python-to-Python calls. The hook before 3.11, where it costs next to
// nothing and frames cannot be read.
inline constexpr bool FRAMES_BY_DEFAULT = PY_VERSION_HEX >= 0x030C0000;

// Initialisation step 13. Requires the interpreter lock. Reserves the slot,
// installs the hook (or, with `frames`, no hook at all: the frames source of
// frame_stacks.h reads the stacks instead) and checks that a code object's
// id reads back. Returns the failure message, if any, also when `frames` is
// asked of a build that cannot read frames.
std::optional<std::string> install_custom_eval_function(bool frames = false);

// Initialisation step 10: the running interpreter is the one the library and
// its helpers were compiled for. Returns the failure message, if any.
std::optional<std::string> startup_environment_check();

}  // namespace vantelo::python
