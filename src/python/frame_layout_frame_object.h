#pragma once
// The frame layout of CPython 3.8 to 3.10, where every frame is a
// PyFrameObject: the code object is `f_code`, the position `f_lasti`. Read
// by the frame hook and its set-up (frame_compat.cpp), which include this
// file only for those versions; the interpreter-frame family (3.11 to 3.13)
// names the same things in frame_layout_interpreter_frame.h.
//
// Within the family the versions differ in the unit of `f_lasti` (bytes on
// 3.8 and 3.9, 2-byte code units on 3.10) and the line table (`co_lnotab`,
// then 3.10's `co_linetable`).
#include <Python.h>
#if PY_VERSION_HEX >= 0x030B0000
#error "frame_layout_frame_object.h is for CPython 3.8 to 3.10"
#endif

#include <frameobject.h>

#include <cstdint>

#include "python/callstack_types.h"
#include "python/thread_stack.h"

namespace vantelo::python::compat::layout {

using Frame = PyFrameObject;

inline PyCodeObject* code_of(const Frame* frame) { return frame->f_code; }

// The byte offset of the frame's last instruction, as the line table counts
// it; live_of locates the same field for readers on other threads.
#if PY_VERSION_HEX < 0x030A0000
inline int32_t offset_of(const Frame* frame) { return frame->f_lasti; }
inline constexpr LiveLayout::Kind POSITION_KIND = LiveLayout::Kind::ByteOffset;
#else
// f_lasti counts code units (-1 before the first instruction, which becomes -2).
inline int32_t offset_of(const Frame* frame) { return frame->f_lasti * 2; }
inline constexpr LiveLayout::Kind POSITION_KIND = LiveLayout::Kind::CodeUnitIndex;
#endif
inline LivePosition live_of(Frame* frame) { return LivePosition{reinterpret_cast<uintptr_t>(&frame->f_lasti)}; }
// Frame objects lie scattered on the heap: the hook records each caller's
// offset as the callee starts (see LiveLayout::caller_offsets_recorded), the
// caller being the callee's `f_back` (for a generator, the frame that
// resumed it).
inline constexpr bool CALLER_OFFSETS_RECORDED = true;
inline Frame* caller_of(Frame* frame) { return frame->f_back; }
inline LiveLayout live_layout_of_frames() { return LiveLayout{POSITION_KIND, 0, 0, CALLER_OFFSETS_RECORDED}; }

// The frame behind a frame object: the object itself.
inline Frame* frame_of(PyFrameObject* frame) { return frame; }

// Frames charge nothing to a C recursion budget on these versions.
inline void give_back_c_recursion(PyThreadState* /*tstate*/) {}
inline void take_back_c_recursion(PyThreadState* /*tstate*/) {}

#if PY_VERSION_HEX < 0x030A0000
inline PyObject* line_table_of(PyCodeObject* code) { return code->co_lnotab; }
inline constexpr LinetableFormat LINETABLE_FORMAT = LinetableFormat::Lnotab;
#else
inline PyObject* line_table_of(PyCodeObject* code) { return code->co_linetable; }
inline constexpr LinetableFormat LINETABLE_FORMAT = LinetableFormat::Ranges;
#endif

}  // namespace vantelo::python::compat::layout
