// The frame hook and its set-up, written once for every version: what
// differs between versions is read through the accessors of the version's
// frame family (compat::layout), chosen here at compile time. The form of
// the evaluation function, which differs on 3.8 alone and so cuts across the
// families, is set out below.
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#include "python/frame_layout_frame_object.h"
#else
#include "python/frame_layout_interpreter_frame.h"
#endif

#include <cstdlib>

#include "python/eval_hook.h"
#include "python/frame_compat.h"
#include "python/thread_stack.h"

#if PY_VERSION_HEX < 0x03090000
// 3.8 has no setter for the interpreter's evaluation function and its state
// layout is internal: frame_compat_38_interp.c provides one.
extern "C" void vantelo_py38_set_eval_frame_func(PyInterpreterState* interpreter,
                                                 PyObject* (*function)(PyFrameObject*, int));
#endif

namespace vantelo::python::compat {

namespace {

using layout::Frame;

// The hook is written as hook(tstate, frame, throwflag), the interpreter's
// own evaluation-function signature from 3.9 on; with_eval_signature turns
// it into the function the interpreter calls.
using Hook = PyObject* (*)(PyThreadState*, Frame*, int);
#if PY_VERSION_HEX < 0x03090000
// 3.8's takes no thread state: the hook is handed null, which on 3.8 it only
// passes back to evaluate_default.
using EvalFrameFunction = PyObject* (*)(PyFrameObject*, int);
template <Hook hook>
PyObject* with_eval_signature(Frame* frame, int throwflag) {
  return hook(nullptr, frame, throwflag);
}
inline PyObject* evaluate_default(PyThreadState* /*tstate*/, Frame* frame, int throwflag) {
  return _PyEval_EvalFrameDefault(frame, throwflag);
}
void set_eval_frame_function(EvalFrameFunction function) {
  vantelo_py38_set_eval_frame_func(PyInterpreterState_Main(), function);
}
#else
using EvalFrameFunction = _PyFrameEvalFunction;
template <Hook hook>
constexpr EvalFrameFunction with_eval_signature = hook;
inline PyObject* evaluate_default(PyThreadState* tstate, Frame* frame, int throwflag) {
  return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
}
void set_eval_frame_function(EvalFrameFunction function) {
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), function);
}
#endif

// Refuses the frame as the interpreter does at its own recursion limit,
// before it becomes the thread's current frame: the caller releases (3.8 to
// 3.10) or clears and pops (3.11 on) it whatever the evaluation returned.
[[gnu::cold, gnu::noinline]] PyObject* refuse_frame_near_stack_end() {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return nullptr;
}

// Pushes the frame, evaluates it, pops it.
[[gnu::always_inline]] inline PyObject* eval_tracked(PyThreadState* tstate, Frame* frame, int throwflag, FunctionId id,
                                                     ThreadStack* stack) {
  bool first;
  if constexpr (layout::CALLER_OFFSETS_RECORDED) {
    Frame* caller = layout::caller_of(frame);
    first = stack->push_recording_caller(caller != nullptr, caller != nullptr ? layout::offset_of(caller) : 0,
                                         layout::live_of(frame), id);
  } else {
    first = stack->push(layout::live_of(frame), id);
  }
  if (first) [[unlikely]]
    on_first_frame(stack);
  layout::give_back_c_recursion(tstate);
  PyObject* result = evaluate_default(tstate, frame, throwflag);
  layout::take_back_c_recursion(tstate);
  if (stack->pop()) [[unlikely]]
    on_last_frame();
  return result;
}

// The first frame of a code object, or of a thread: identifies the code
// object and creates the thread's stack, then evaluates the frame as usual.
// Out of line, so that the common path keeps nothing but the thread state
// and the stack alive across a call, and saves and restores few registers.
[[gnu::noinline]] PyObject* eval_first_time(PyThreadState* tstate, Frame* frame, int throwflag) {
  PyCodeObject* code = layout::code_of(frame);
  const FunctionId id = prepare_frame_for_tracing(code);
  ThreadStack* stack = current_thread_stack();
  if (stack == nullptr) return evaluate_default(tstate, frame, throwflag);
  return eval_tracked(tstate, frame, throwflag, id, stack);
}

template <bool CheckStack>
PyObject* eval_wrapper(PyThreadState* tstate, Frame* frame, int throwflag) {
  if (CheckStack && native_stack_nearly_exhausted()) [[unlikely]]
    return refuse_frame_near_stack_end();
  PyCodeObject* code = layout::code_of(frame);
  // Invariant: a frame always has code.
  if (code == nullptr) [[unlikely]]
    std::abort();
  // The slot's raw value (id + 1, or 0 for none) rather than an optional:
  // the compiler keeps an optional's flag in memory here.
  const auto slot = reinterpret_cast<uintptr_t>(PyCode_GetExtraFast(code, PYCODE_INDEX));
  ThreadStack* stack = THREAD_STACK;
  if (slot == 0 || stack == nullptr) [[unlikely]]
    return eval_first_time(tstate, frame, throwflag);
  return eval_tracked(tstate, frame, throwflag, FunctionId(slot - 1), stack);
}

#ifdef VANTELO_BENCH_SWITCHES
PyObject* eval_passthrough(PyThreadState* tstate, Frame* frame, int throwflag) {
  return evaluate_default(tstate, frame, throwflag);
}
#endif

}  // namespace

void install_eval_frame_function(EvalFunction which) {
  EvalFrameFunction function = with_eval_signature<eval_wrapper<true>>;
#ifdef VANTELO_BENCH_SWITCHES
  if (which == EvalFunction::PassThrough) function = with_eval_signature<eval_passthrough>;
  if (which == EvalFunction::TrackingWithoutStackCheck) function = with_eval_signature<eval_wrapper<false>>;
#endif
  (void)which;
  set_live_layout(layout::live_layout_of_frames());
  set_eval_frame_function(function);
}

int c_code_check_python_version(int major, int minor) {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION ? 1 : 0;
}

Linetable linetable_of(PyCodeObject* code) {
  Linetable t;
  PyObject* table = layout::line_table_of(code);
  if (table != nullptr && PyBytes_Check(table)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(table));
    t.table.assign(bytes, bytes + PyBytes_GET_SIZE(table));
  }
  t.function_line_number = code->co_firstlineno;
  t.format = layout::LINETABLE_FORMAT;
  return t;
}

std::optional<FramePosition> current_frame_position() {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return std::nullopt;
  const Frame* f = layout::frame_of(frame);
  return FramePosition{layout::code_of(f), layout::offset_of(f)};
}

}  // namespace vantelo::python::compat
