#pragma once
// The interpreter-version-specific part of the Python call-stack tracking.
// The frame hook and what this interface offers are written once
// (frame_compat.cpp) over one file of accessors per frame family:
// frame_layout_frame_object.h (3.8 to 3.10: PyFrameObject frames) and
// frame_layout_interpreter_frame.h (3.11 to 3.13: _PyInterpreterFrame
// frames), which name what differs between versions, chosen by
// PY_VERSION_HEX. Only those files include internal CPython headers; a new
// version of a family is a few lines in its file, a new family a file.
//
// One library per minor version serves every patch release of it: what
// these files read (frame and code-object layouts, the evaluation-function
// signature) changes only between minor versions.
//
// Everything here requires the interpreter lock.
#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/callstack_types.h"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION < 8 || PY_MINOR_VERSION > 13
#error "Unsupported version of Python (should be unreachable)"
#endif
// The free-threaded 3.13 build has another object layout and no interpreter
// lock, which everything here relies on.
#ifdef Py_GIL_DISABLED
#error "Free-threaded CPython is not supported"
#endif

namespace vantelo::python::compat {

// Which evaluation function install_eval_frame_function() installs. The
// shipped library only ever installs Tracking; the others exist in benchmark
// builds (VANTELO_BENCH_SWITCHES) to measure the hook against its floor and
// against its own earlier form.
//
// The evaluation functions are not noexcept: the interpreter ends a thread
// that outlives finalisation with pthread_exit, and its forced unwind passes
// through every frame of the hook on that thread's stack.
enum class EvalFunction {
  Tracking,                   // eval_wrapper: keeps the per-thread stacks
  PassThrough,                // benchmarks only: the default evaluator alone
  TrackingWithoutStackCheck,  // benchmarks only: Tracking minus the stack check
};

// Makes `which` the main interpreter's frame evaluation function.
void install_eval_frame_function(EvalFunction which);

// 1 if (major, minor) is the version these helpers were compiled for.
int c_code_check_python_version(int major, int minor);

// A copy of the code object's line table (3.8 and 3.9 `co_lnotab`, 3.10 to
// 3.13 `co_linetable`, in the format of its version) and its first line.
Linetable linetable_of(PyCodeObject* code);

// The calling thread's current frame: its code object (borrowed) and the
// byte offset of its last instruction. None when the thread has no frame.
struct FramePosition {
  PyCodeObject* code;
  int32_t offset;
};
std::optional<FramePosition> current_frame_position();

}  // namespace vantelo::python::compat
