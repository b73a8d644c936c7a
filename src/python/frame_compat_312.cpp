// CPython 3.12: _PyInterpreterFrame frames, `prev_instr` pointers, the
// location table `co_linetable`, as on 3.11. New: each run of the evaluator
// links an entry frame of its own below its first frame. It is the thread's
// current frame only while that run clears its last frame; a frame started
// then (a finaliser) takes the entry frame's position as its caller's
// offset, which misplaces that one call site's line and nothing else.
#include <Python.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 12

#include <frameobject.h>

#include <cstdlib>

// The layout of _PyInterpreterFrame is internal.
#define Py_BUILD_CORE 1
#include "internal/pycore_frame.h"
#undef Py_BUILD_CORE

#include "python/eval_hook.h"
#include "python/frame_compat.h"
#include "python/thread_stack.h"

namespace vantelo::python::compat {

namespace {

// Offsets are in bytes, as `co_lines()` counts them.
inline uintptr_t code_base(const _PyInterpreterFrame* frame) {
  return reinterpret_cast<uintptr_t>(_PyCode_CODE(frame->f_code));
}
inline int32_t offset_of(const _PyInterpreterFrame* frame) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(frame->prev_instr) - code_base(frame));
}
inline LivePosition live_of(_PyInterpreterFrame* frame) {
  return LivePosition{reinterpret_cast<uintptr_t>(&frame->prev_instr)};
}

// How readers find the offset from live_of's address.
LiveLayout live_layout_of_frames() {
  constexpr auto field = static_cast<intptr_t>(offsetof(_PyInterpreterFrame, prev_instr));
  constexpr auto code = static_cast<intptr_t>(offsetof(_PyInterpreterFrame, f_code));
  return LiveLayout{LiveLayout::Kind::InstructionPointer, code - field, offsetof(PyCodeObject, co_code_adaptive)};
}

// Refuses the frame as the interpreter does at its own recursion limit: the
// caller clears and pops a frame whatever the evaluation returned.
[[gnu::cold, gnu::noinline]] PyObject* refuse_frame_near_stack_end() {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return nullptr;
}

// Each run of the default evaluator charges the thread's C recursion budget
// EVAL_C_RECURSION_UNITS units. Without a hook, a Python function called from
// Python runs inside its caller's run and is charged nothing; with one, every
// call is a run of its own, and the budget (1,500 units on 3.12: about 750 frames)
// would end recursion long before the interpreter's own limit. The hook
// gives the units back for the run it starts; the native stack check above
// keeps those runs from overflowing the stack instead.
constexpr int EVAL_C_RECURSION_UNITS = 2;

// Pushes the frame, evaluates it, pops it.
//
// The caller is the thread's current frame: the new frame's `previous` is
// only linked inside the default evaluator, and after it returns the frame
// itself may already be gone, while the current frame is the caller again.
[[gnu::always_inline]] inline PyObject* eval_tracked(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag,
                                                     PyCodeObject* code, FunctionId id, ThreadStack* stack) {
  _PyInterpreterFrame* caller = tstate->cframe->current_frame;
  if (stack->push(caller != nullptr, caller != nullptr ? offset_of(caller) : 0, live_of(frame), code->co_firstlineno,
                  id)) [[unlikely]]
    on_first_frame(stack);
  tstate->c_recursion_remaining += EVAL_C_RECURSION_UNITS;
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  tstate->c_recursion_remaining -= EVAL_C_RECURSION_UNITS;
  caller = tstate->cframe->current_frame;
  if (stack->pop(caller != nullptr, caller != nullptr ? live_of(caller) : LivePosition{})) [[unlikely]]
    on_last_frame();
  return result;
}

// The first frame of a code object, or of a thread: identifies the code
// object and creates the thread's stack, then evaluates the frame as usual.
// Out of line, so that the common path keeps nothing but the thread state
// and the stack alive across a call, and saves and restores few registers.
[[gnu::noinline]] PyObject* eval_first_time(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  PyCodeObject* code = frame->f_code;
  const FunctionId id = prepare_frame_for_tracing(code);
  ThreadStack* stack = current_thread_stack();
  if (stack == nullptr) return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  return eval_tracked(tstate, frame, throwflag, code, id, stack);
}

template <bool CheckStack>
PyObject* eval_wrapper(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  if (CheckStack && native_stack_nearly_exhausted()) [[unlikely]]
    return refuse_frame_near_stack_end();
  PyCodeObject* code = frame->f_code;
  // Invariant: a frame always has code.
  if (code == nullptr) [[unlikely]]
    std::abort();
  // The slot's raw value (id + 1, or 0 for none) rather than an optional:
  // the compiler keeps an optional's flag in memory here.
  const auto slot = reinterpret_cast<uintptr_t>(PyCode_GetExtraFast(code, PYCODE_INDEX));
  ThreadStack* stack = THREAD_STACK;
  if (slot == 0 || stack == nullptr) [[unlikely]]
    return eval_first_time(tstate, frame, throwflag);
  return eval_tracked(tstate, frame, throwflag, code, FunctionId(slot - 1), stack);
}

#ifdef VANTELO_BENCH_SWITCHES
PyObject* eval_passthrough(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
}
#endif

}  // namespace

void install_eval_frame_function(EvalFunction which) {
  _PyFrameEvalFunction function = eval_wrapper<true>;
#ifdef VANTELO_BENCH_SWITCHES
  if (which == EvalFunction::PassThrough) function = eval_passthrough;
  if (which == EvalFunction::TrackingWithoutStackCheck) function = eval_wrapper<false>;
#endif
  (void)which;
  set_live_layout(live_layout_of_frames());
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), function);
}

int c_code_check_python_version(int major, int minor) {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION ? 1 : 0;
}

Linetable linetable_of(PyCodeObject* code) {
  Linetable t;
  PyObject* table = code->co_linetable;
  if (table != nullptr && PyBytes_Check(table)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(table));
    t.table.assign(bytes, bytes + PyBytes_GET_SIZE(table));
  }
  t.function_line_number = code->co_firstlineno;
  t.format = LinetableFormat::Locations;
  return t;
}

std::optional<FramePosition> current_frame_position() {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return std::nullopt;
  _PyInterpreterFrame* f = frame->f_frame;
  return FramePosition{f->f_code, offset_of(f)};
}

}  // namespace vantelo::python::compat

#endif
