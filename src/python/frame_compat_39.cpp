// CPython 3.9: PyFrameObject frames, `f_lasti` byte offsets, `co_lnotab`;
// the evaluation function takes the thread state and has a public setter.
#include <Python.h>
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 9

#include <frameobject.h>

#include "python/eval_hook.h"
#include "python/frame_compat.h"
#include "python/thread_stack.h"

namespace vantelo::python::compat {

namespace {

// The address of f_lasti is handed over, not its value, so a later read sees how far the frame has
// got. It points into the frame object and holds only as long as that object does.
inline LivePosition live_of(PyFrameObject* frame) { return LivePosition{reinterpret_cast<uintptr_t>(&frame->f_lasti)}; }

// Refuses the frame as the interpreter does at its own recursion limit,
// before it becomes the thread's current frame; the caller releases it.
[[gnu::cold, gnu::noinline]] PyObject* refuse_frame_near_stack_end() {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return nullptr;
}

template <bool CheckStack>
PyObject* eval_wrapper(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
  if (CheckStack && native_stack_nearly_exhausted()) [[unlikely]]
    return refuse_frame_near_stack_end();
  PyCodeObject* code = frame->f_code;
  // The code object is identified before the stack lookup, so it happens even for a frame that
  // then runs untracked.
  const FunctionId id = prepare_frame_for_tracing(code);
  ThreadStack* stack = current_thread_stack();
  if (stack == nullptr) [[unlikely]]
    return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  PyFrameObject* caller = frame->f_back;
  // The caller's f_lasti is still at its call instruction: a caller stopped at byte 12 is recorded
  // as 12. Without a caller the flag is false and the 0 is only a filler.
  if (stack->push(caller != nullptr, caller != nullptr ? caller->f_lasti : 0, live_of(frame), code->co_firstlineno, id))
      [[unlikely]]
    on_first_frame(stack);
  // A null result (an exception) takes the same path to the pop below, so each push here is
  // matched.
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  // Read again: a generator's caller is the frame that resumed it.
  caller = frame->f_back;
  if (stack->pop(caller != nullptr, caller != nullptr ? live_of(caller) : LivePosition{})) [[unlikely]]
    on_last_frame();
  return result;
}

#ifdef VANTELO_BENCH_SWITCHES
PyObject* eval_passthrough(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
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
  // Set before the hook goes in, because the addresses pushed by eval_wrapper can only be
  // interpreted with the layout.
  set_live_layout(LiveLayout{LiveLayout::Kind::ByteOffset});
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), function);
}

int c_code_check_python_version(int major, int minor) {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION ? 1 : 0;
}

Linetable linetable_of(PyCodeObject* code) {
  Linetable t;
  PyObject* table = code->co_lnotab;
  // A missing or non-bytes table leaves t.table empty; the first line and format are still filled
  // in.
  if (table != nullptr && PyBytes_Check(table)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(table));
    t.table.assign(bytes, bytes + PyBytes_GET_SIZE(table));
  }
  // co_lnotab stores increments, which give line numbers only when added up from this line.
  t.function_line_number = code->co_firstlineno;
  t.format = LinetableFormat::Lnotab;
  return t;
}

std::optional<FramePosition> current_frame_position() {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return std::nullopt;
  // f_lasti is already in bytes on 3.9, so it needs no scaling; it is -1 before the first
  // instruction.
  return FramePosition{frame->f_code, frame->f_lasti};
}

}  // namespace vantelo::python::compat

#endif
