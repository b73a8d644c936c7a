#include "python/eval_hook.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"
#include "python/fingerprint.h"
#include "python/frame_compat.h"
#include "python/frame_stacks.h"
#include "python/runtime_check.h"
#include "python/thread_frames.h"
#include "python_api/api_compat.h"
#include "python_api/pyutil.h"

namespace vantelo::python {

Py_ssize_t PYCODE_INDEX = -1;

namespace {

const char* const HELPER_VERSION_MISMATCH =
    "Startup check failed: Vantelo helper functions were compiled against a different version of Python than the "
    "one running. Please file a bug!";

// Text of a str object as UTF-8, with anything that is not valid Unicode
// (lone surrogates) replaced.
std::string text_of(PyObject* s) {
  if (s == nullptr || !PyUnicode_Check(s)) return std::string();
  PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "replace");
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// The shipped library always tracks. Benchmark builds choose the evaluation
// function from the environment, to compare the hook with its floor and with
// its earlier form in one run.
compat::EvalFunction chosen_eval_function() {
#ifdef VANTELO_BENCH_SWITCHES
  const char* v = std::getenv("VANTELO_BENCH_EVAL");
  if (v != nullptr && std::strcmp(v, "passthrough") == 0) return compat::EvalFunction::PassThrough;
  if (v != nullptr && std::strcmp(v, "no-stack-check") == 0) return compat::EvalFunction::TrackingWithoutStackCheck;
#endif
  return compat::EvalFunction::Tracking;
}

}  // namespace

FunctionId set_code_object_function_id(PyCodeObject* code) {
  std::string filename = text_of(code->co_filename);
  std::string function = text_of(code->co_name);
  Linetable linetable = compat::linetable_of(code);
  const FunctionId id = calculate_and_register_function_id(std::move(filename), std::move(function),
                                                           code->co_firstlineno, std::move(linetable));
  const int rc = compat::set_code_extra(reinterpret_cast<PyObject*>(code), PYCODE_INDEX,
                                        reinterpret_cast<void*>(function_id_to_slot(id)));
  if (rc != 0) {
    PyErr_Clear();
    VANTELO_ASSERT(rc == 0, "_PyCode_SetExtra failed");
  }
  return id;
}

FunctionId identify_code_object(PyCodeObject* code) {
  // Invariant: the hook is installed only after the slot is reserved.
  if (PYCODE_INDEX == -1) [[unlikely]]
    std::abort();
  if (panics::PROFILING_BROKEN.is_broken()) return UNIDENTIFIED_FUNCTION_ID;
  // A frame may start with an exception pending (a generator resumed by
  // throw(), a frame evaluated during unwinding): keep it intact, also when
  // the thread is being ended (pthread_exit) through here.
  py::SavedException pending;
  FunctionId id = UNIDENTIFIED_FUNCTION_ID;
  try {
    panics::failpoint("python_eval_wrapper");
    memory::NoTracking guard = memory::prevent_tracking();
    id = set_code_object_function_id(code);
  } catch (const abi::__forced_unwind&) {
    // Let it go, untouched.
    throw;
  } catch (...) {
    // Contained: the frame runs and is tracked as unidentified.
    id = UNIDENTIFIED_FUNCTION_ID;
  }
  return id;
}

void on_first_frame(ThreadStack* stack) noexcept {
  // Also a forked child that is not profiled: the registry's lock may have
  // been held by a parent thread at the fork.
  if (panics::PROFILING_BROKEN.is_broken()) return;
  memory::NoTracking guard = memory::prevent_tracking();
  try {
    ALL_THREAD_FRAMES->register_current_thread(stack);
  } catch (...) {
    // Out of memory: the thread is missing from the samples, nothing else.
  }
}

void on_last_frame() noexcept {
  if (panics::PROFILING_BROKEN.is_broken()) return;
  memory::NoTracking guard = memory::prevent_tracking();
  try {
    ALL_THREAD_FRAMES->unregister_current_thread();
  } catch (...) {
  }
}

std::optional<std::string> install_custom_eval_function(bool frames) {
  VANTELO_ASSERT(PyGILState_Check() == 1, "install_custom_eval_function requires the interpreter lock");
  if (frames && !frames_source_available()) {
    return "VANTELO_STACKS=frames needs CPython 3.11 or later; this is CPython " + std::string(VANTELO_PYTHON_VERSION) +
           ", where only 'hook' is available";
  }
  // The slot first, so that no frame can reach the hook without it. Runs once,
  // in the process that loaded the library: a forked child keeps the hook and
  // this slot, so its code objects keep the ids they already carry (the
  // parent's state thread knows those functions) and only new ones are
  // identified.
  const Py_ssize_t index = compat::request_code_extra_index();
  VANTELO_ASSERT(index >= 0, "no code-object extra slot left");
  PYCODE_INDEX = index;
  if (frames) {
    activate_frames_source();
  } else {
    compat::install_eval_frame_function(chosen_eval_function());
  }
  install_fingerprint_source();

  // Self-check: the slot layout read by PyCode_GetExtraFast is this
  // interpreter's. The test code object is never freed.
  PyCodeObject* probe = PyCode_NewEmpty("test", "name", 1);
  if (probe == nullptr) {
    PyErr_Clear();
    return std::string(HELPER_VERSION_MISMATCH);
  }
  const FunctionId id = [probe] {
    memory::NoTracking guard = memory::prevent_tracking();
    return set_code_object_function_id(probe);
  }();
  if (get_code_object_function_id(probe) != std::optional<FunctionId>(id)) return std::string(HELPER_VERSION_MISMATCH);
  return std::nullopt;
}

std::optional<std::string> startup_environment_check() {
  if (auto message = check_python_runtime()) return message;
  int major = 0, minor = 0;
  const char* built = VANTELO_PYTHON_VERSION;
  if (std::sscanf(built, "%d.%d", &major, &minor) != 2 || compat::c_code_check_python_version(major, minor) != 1) {
    return std::string(HELPER_VERSION_MISMATCH);
  }
  return std::nullopt;
}

}  // namespace vantelo::python
