// Module _vantelo_child_ipc, and the child's exit hook.
#include <Python.h>

#include "configuration/configuration.h"
#include "exports/exported_symbols.h"
#include "ipc/child/exit_hook.h"
#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"
#include "python_api/pyutil.h"
#include "state_thread/send_to_state_thread.h"

namespace vantelo::ipc {

namespace {

constexpr const char* SHUTDOWN_HOOK_SNIPPET =
    "\nimport atexit\nfrom vantelo.api import _load_module\nchild_ipc = "
    "_load_module(\"_vantelo_child_ipc\")\natexit.register(child_ipc.clear_child_ipc_queue)\n";

int register_in_interpreter(void*) {
  std::string error;
  try {
    if (!py::run_snippet(SHUTDOWN_HOOK_SNIPPET, &error))
      panics::panic("Failed to register the IPC exit hook: " + error);
  } catch (const panics::Panic&) {
    // Marked broken by the hook; the program goes on.
  }
  return 0;
}

PyObject* clear_child_ipc_queue(PyObject*, PyObject*) {
  if (panics::PROFILING_BROKEN.is_broken()) Py_RETURN_NONE;
  // Registered in every profiled process so that forked children inherit it;
  // only a child has a queue to drain.
  if (!configuration::CONFIGURATION->is_child()) Py_RETURN_NONE;
  {
    py::AllowThreads unlocked;
    memory::NoTracking guard = memory::prevent_tracking();
    state_thread::UPDATE_STATE->shutdown();
  }
  Py_RETURN_NONE;
}

PyMethodDef METHODS[] = {
    {"clear_child_ipc_queue", clear_child_ipc_queue, METH_NOARGS,
     "clear_child_ipc_queue()\n--\n\nTry to clear out the child's IPC queue to be sent to parent; to be run at\nchild "
     "process shutdown."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE =
    py::module_def("_vantelo_child_ipc", "The child side of the profiler's parent-child IPC.", METHODS);

}  // namespace

void register_shutdown_hook() {
  if (Py_AddPendingCall(register_in_interpreter, nullptr) != 0) {
    panics::panic("Failed to schedule the IPC exit hook's registration");
  }
}

}  // namespace vantelo::ipc

VANTELO_EXPORT PyObject* PyInit__vantelo_child_ipc() { return PyModule_Create(&vantelo::ipc::MODULE); }
