#pragma once
// The frame layout of CPython 3.11 to 3.13, where frames are the
// interpreter's internal _PyInterpreterFrame and a frame object exists only
// on demand; the line table is the location table `co_linetable`. Read by
// the frame hook and its set-up (frame_compat.cpp), which include this file
// only for those versions; the frame-object family (3.8 to 3.10) names the
// same things in frame_layout_frame_object.h.
//
// Within the family the versions differ in the names of the code and
// position fields (3.13: `f_executable`, `instr_ptr`) and the C recursion
// budget each run of the evaluator charges (3.12 and 3.13).
#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#error "frame_layout_interpreter_frame.h is for CPython 3.11 to 3.13"
#endif

#include <frameobject.h>

#include <cstddef>
#include <cstdint>

// The layout of _PyInterpreterFrame is internal.
#define Py_BUILD_CORE 1
#include "internal/pycore_frame.h"
#undef Py_BUILD_CORE

#include "python/callstack_types.h"
#include "python/thread_stack.h"

namespace vantelo::python::compat::layout {

using Frame = _PyInterpreterFrame;

#if PY_VERSION_HEX < 0x030D0000
// The position is `prev_instr`, the last instruction started (one code unit
// before a new frame's first instruction).
inline PyCodeObject* code_of(const Frame* frame) { return frame->f_code; }
inline _Py_CODEUNIT* const* position_field(const Frame* frame) { return &frame->prev_instr; }
inline constexpr auto CODE_FIELD = static_cast<intptr_t>(offsetof(Frame, f_code));
inline constexpr auto POSITION_FIELD = static_cast<intptr_t>(offsetof(Frame, prev_instr));
#else
// The code is `f_executable`, a code object in every frame that reaches the
// hook; the position is `instr_ptr`, the instruction being executed (a new
// frame's first instruction).
inline PyCodeObject* code_of(const Frame* frame) { return reinterpret_cast<PyCodeObject*>(frame->f_executable); }
inline _Py_CODEUNIT* const* position_field(const Frame* frame) { return &frame->instr_ptr; }
inline constexpr auto CODE_FIELD = static_cast<intptr_t>(offsetof(Frame, f_executable));
inline constexpr auto POSITION_FIELD = static_cast<intptr_t>(offsetof(Frame, instr_ptr));
#endif

// The byte offset of the frame's position in its bytecode, as `co_lines()`
// counts it; live_of locates the position field for readers on other
// threads, who find the bytecode through the code object as
// live_layout_of_frames says.
inline int32_t offset_of(const Frame* frame) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(*position_field(frame)) -
                              reinterpret_cast<uintptr_t>(_PyCode_CODE(code_of(frame))));
}
inline LivePosition live_of(Frame* frame) { return LivePosition{reinterpret_cast<uintptr_t>(position_field(frame))}; }
// Frames lie together in the thread's frame stack, where readers take all
// the offsets in one range; the hook records none.
inline constexpr bool CALLER_OFFSETS_RECORDED = false;
inline Frame* caller_of(Frame* /*frame*/) { return nullptr; }
inline LiveLayout live_layout_of_frames() {
  return LiveLayout{LiveLayout::Kind::InstructionPointer, CODE_FIELD - POSITION_FIELD,
                    offsetof(PyCodeObject, co_code_adaptive), CALLER_OFFSETS_RECORDED};
}

// The frame behind a frame object.
inline Frame* frame_of(PyFrameObject* frame) { return frame->f_frame; }

#if PY_VERSION_HEX >= 0x030C0000
// Each run of the default evaluator charges the thread's C recursion budget
// EVAL_C_RECURSION_UNITS units. Without a hook, a Python function called from
// Python runs inside its caller's run and is charged nothing; with one, every
// call is a run of its own, and the budget (1,500 units on 3.12: about 750
// frames; 10,000 on 3.13: about 5,000) would end recursion long before the
// interpreter's own limit. The hook gives the units back for the run it
// starts; its native stack check keeps those runs from overflowing the stack
// instead.
inline constexpr int EVAL_C_RECURSION_UNITS = 2;
inline void give_back_c_recursion(PyThreadState* tstate) { tstate->c_recursion_remaining += EVAL_C_RECURSION_UNITS; }
inline void take_back_c_recursion(PyThreadState* tstate) { tstate->c_recursion_remaining -= EVAL_C_RECURSION_UNITS; }
#else
// 3.11 charges frames nothing.
inline void give_back_c_recursion(PyThreadState* /*tstate*/) {}
inline void take_back_c_recursion(PyThreadState* /*tstate*/) {}
#endif

inline PyObject* line_table_of(PyCodeObject* code) { return code->co_linetable; }

// What the frames source (frame_stacks.cpp) reads: a thread's innermost
// frame, the chain of callers, and which frames are the interpreter's own
// bookkeeping rather than a Python function's.
inline Frame* previous_of(const Frame* frame) { return frame->previous; }
inline constexpr auto PREVIOUS_FIELD = static_cast<intptr_t>(offsetof(Frame, previous));
inline constexpr auto OWNER_FIELD = static_cast<intptr_t>(offsetof(Frame, owner));
// The fixed part of a frame, before its locals.
inline constexpr size_t FRAME_HEADER_SIZE = offsetof(Frame, localsplus);
// The frame's code slot as an object: a code object in a Python function's
// frame (3.13 also puts other objects there, in frames owned by the C stack).
inline PyObject* executable_of(const Frame* frame) { return reinterpret_cast<PyObject*>(code_of(frame)); }
#if PY_VERSION_HEX >= 0x030C0000
// 3.12 on: each run of the evaluator starts with a frame of its own, owned by
// the C stack, that belongs to no Python function.
inline constexpr bool is_shim_owner(int owner) { return owner == FRAME_OWNED_BY_CSTACK; }
#else
inline constexpr bool is_shim_owner(int /*owner*/) { return false; }
#endif
#if PY_VERSION_HEX >= 0x030C0000
// 3.12 on: a call of a class whose __init__ is Python code runs a frame of
// the interpreter's own "__init__" code between the caller and __init__
// (3.13's lies in read-only memory). The hook never sees it (with a hook the
// interpreter calls __init__ through the type), so readers leave it out. Its
// file name and function name are one object, which no compiled code object
// has.
inline constexpr auto CODE_FILENAME_FIELD = static_cast<intptr_t>(offsetof(PyCodeObject, co_filename));
inline constexpr auto CODE_NAME_FIELD = static_cast<intptr_t>(offsetof(PyCodeObject, co_name));
inline bool is_shim_code(const PyCodeObject* code) { return code->co_filename == code->co_name; }
inline constexpr bool HAS_SHIM_CODE = true;
#else
inline constexpr intptr_t CODE_FILENAME_FIELD = 0;
inline constexpr intptr_t CODE_NAME_FIELD = 0;
inline bool is_shim_code(const PyCodeObject* /*code*/) { return false; }
inline constexpr bool HAS_SHIM_CODE = false;
#endif
#if PY_VERSION_HEX >= 0x030D0000
// 3.13: the thread state holds the innermost frame itself.
inline Frame* current_frame_of(PyThreadState* tstate) { return tstate->current_frame; }
inline constexpr bool CURRENT_FRAME_INDIRECT = false;
inline constexpr auto THREAD_FRAME_FIELD = static_cast<intptr_t>(offsetof(PyThreadState, current_frame));
inline constexpr intptr_t CFRAME_FRAME_FIELD = 0;
#else
// 3.11 and 3.12: through the C frame of the evaluator's current run.
inline Frame* current_frame_of(PyThreadState* tstate) {
  return tstate->cframe != nullptr ? tstate->cframe->current_frame : nullptr;
}
inline constexpr bool CURRENT_FRAME_INDIRECT = true;
inline constexpr auto THREAD_FRAME_FIELD = static_cast<intptr_t>(offsetof(PyThreadState, cframe));
inline constexpr auto CFRAME_FRAME_FIELD = static_cast<intptr_t>(offsetof(_PyCFrame, current_frame));
#endif
inline constexpr auto THREAD_NEXT_FIELD = static_cast<intptr_t>(offsetof(PyThreadState, next));
inline constexpr auto THREAD_NATIVE_ID_FIELD = static_cast<intptr_t>(offsetof(PyThreadState, native_thread_id));
inline constexpr auto CODE_EXTRA_FIELD = static_cast<intptr_t>(offsetof(PyCodeObject, co_extra));
inline constexpr auto CODE_BYTECODE_FIELD = static_cast<intptr_t>(offsetof(PyCodeObject, co_code_adaptive));
inline constexpr LinetableFormat LINETABLE_FORMAT = LinetableFormat::Locations;

}  // namespace vantelo::python::compat::layout
