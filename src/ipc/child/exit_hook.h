#pragma once
// The exit hook that lets a child's last memory commands reach the parent.

namespace vantelo::ipc {

// Schedules, as an interpreter pending call, the registration of
// _vantelo_child_ipc.clear_child_ipc_queue with atexit. Called once per
// process that is initialised from Python (top-level processes too, so that
// the children they fork inherit it): never from inside fork(), where the
// interpreter's pending-call lock may be held by a thread that is gone.
void register_shutdown_hook();

}  // namespace vantelo::ipc
