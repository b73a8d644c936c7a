/*
 * Carries profiling across fork() by pairing a Python-level mark with C-level fork handlers.
 * Registration stores the re-initialisation callback, runs a Python snippet that installs the
 * before-fork hook, then adds the pthread_atfork handlers. The mark is thread-local, so the child
 * sees it in its copy of the forking thread. The parent's handler clears it, while the child's
 * handler consumes it to choose between resetting and restarting the profiler and ending profiling
 * there.
 */
#include "fork/fork.h"

#include <Python.h>
#include <pthread.h>

#include <string>
#include <utility>

#include "configuration/configuration.h"
#include "exports/exported_symbols.h"
#include "ipc/child/child_client.h"
#include "job/job.h"
#include "libc_overrides/exec_overrides.h"
#include "memory/thread_state/thread_state.h"
#include "native_thread/native_thread.h"
#include "native_thread/profiler_files.h"
#include "panics/panics.h"
#include "python/fingerprint.h"
#include "python/thread_frames.h"
#include "python/thread_stack.h"
#include "python_api/pyutil.h"
#include "state_thread/send_to_state_thread.h"
#include "util/descriptors.h"
#include "util/logging.h"

namespace vantelo::fork {

namespace {

// True between the Python-level hook and the fork of the same thread.
__thread bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec"))) = false;

// Set once, before the C-level handlers are registered, and never changed.
constinit Reinitialize REINITIALIZE = nullptr;

// Only a before hook is registered with Python; the work after the fork is left to the
// pthread_atfork handlers, which also run for forks made outside os.fork().
constexpr const char* REGISTER_SNIPPET =
    "\nimport os\nimport sys\ndef __handler():\n    from vantelo.api import _load_module\n    module =  "
    "_load_module(\"_vantelo_fork\")\n    os.register_at_fork(before=module.before_fork_without_execve)\n"
    "    from vantelo import _fork_warning\n    _fork_warning.install()\n__handler()\n";

// A child that will not be profiled: nothing below may lock or allocate
// through the profiler, so tracking ends on this (the only) thread and the
// broken flag turns every hook of the process into a pass-through.
void stop_profiling_in_child() noexcept {
  exec_children::keep_following_in_unprofiled_fork_child();
  memory::THREAD_STATE = memory::ThreadState::not_tracking();
  panics::PROFILING_BROKEN.set_broken();
  ipc::close_inherited_client_socket();
  util::close_kept_descriptors_after_fork();
}

}  // namespace

void before_fork_without_execve() noexcept { FORK_WITHOUT_EXECVE = true; }

// Runs on the thread that called fork(), so it clears that thread's own mark. Left set, it would
// make a later fork from C code on this thread look like one that came through the hook.
void after_fork_in_parent_process() noexcept { FORK_WITHOUT_EXECVE = false; }

void reset_after_fork() noexcept {
  // The parent's origin thread does not exist here, profiled or not.
  native_thread::reinitialize_PROFILER_FILES_static();
  // Reading and clearing in one step keeps the mark from outliving this fork: if this child forks
  // again without the hook, the grandchild finds false and stops profiling.
  const bool marked = std::exchange(FORK_WITHOUT_EXECVE, false);
  if (!marked || panics::PROFILING_BROKEN.is_broken()) {
    stop_profiling_in_child();
    return;
  }
  memory::THREAD_STATE = memory::ThreadState::not_tracking();
  {
    memory::NoTracking guard = memory::prevent_tracking();
    python::reinitialize_THREAD_STACK();
    native_thread::reinitialize_THREAD_SHARED_OBJECT();
    ipc::close_inherited_client_socket();
    util::close_kept_descriptors_after_fork();
    util::reinitialize_logger_after_fork();
    state_thread::reinitialize_PID_static();
    state_thread::reinitialize_UPDATE_STATE_static();
    native_thread::reinitialize_TID_TO_SHARED_OBJECT_static();
    python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
    python::reinitialize_ALL_THREAD_FRAMES_static();
    // The next access loads again and finds __VANTELO_IPC_DIRECTORY, which the top-level process
    // put in the environment, so this process takes the child role and creates no directory.
    configuration::reinitialize_CONFIGURATION_static();
    job::reinitialize_JOB_SESSION_static();
  }
  std::string error;
  bool ok = false;
  // This handler is noexcept, so an exception escaping from the callback would terminate the
  // child.
  try {
    ok = REINITIALIZE != nullptr && REINITIALIZE(&error);
  } catch (...) {
    error = "unexpected failure";
  }
  if (!ok) {
    memory::NoTracking guard = memory::prevent_tracking();
    util::log_error("Error reinitializing Vantelo in subprocess: " + error);
    stop_profiling_in_child();
  }
}

void register_fork_handlers(Reinitialize reinitialize) {
  REINITIALIZE = reinitialize;
  {
    py::Gil gil;
    std::string error;
    if (!py::run_snippet(REGISTER_SNIPPET, &error)) panics::panic("Failed to register the fork hook: " + error);
  }
  ::pthread_atfork(nullptr, after_fork_in_parent_process, reset_after_fork);
}

}  // namespace vantelo::fork

// Module _vantelo_fork.
namespace {

PyObject* before_fork_without_execve(PyObject*, PyObject*) {
  vantelo::fork::before_fork_without_execve();
  Py_RETURN_NONE;
}

PyMethodDef METHODS[] = {
    {"before_fork_without_execve", before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {nullptr, nullptr, 0, nullptr},
};

// Static storage is required: the module object keeps a pointer to its definition.
PyModuleDef MODULE = vantelo::py::module_def("_vantelo_fork", "Fork handling of the profiler.", METHODS);

}  // namespace

VANTELO_EXPORT PyObject* PyInit__vantelo_fork() { return PyModule_Create(&MODULE); }
