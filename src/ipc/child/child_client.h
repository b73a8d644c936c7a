#pragma once
// A child process's side of the parent-child IPC.
//
// run_child_event_loop starts the client thread ("vantelo-ipc"), which
// connects once to "<ipc dir>/memory.sock" and forwards every memory command
// of this process, in order, as it arrives in the child's queue. A second
// thread ("vantelo-ipc-req") reads the parent's requests and answers each
// with this process's current sample. Both write through one lock, so
// frames never interleave.
//
// The client ends when the queue closes (interpreter exit), when the parent
// goes away, or on an error. Whatever the reason, on_end runs first (it
// stops this process from queueing commands nothing would drain), then the
// queue is dropped and `finished` is set, which releases the exit hook.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "state_thread/send_to_state_thread.h"

namespace vantelo::ipc {

void run_child_event_loop(std::filesystem::path ipc_directory, state_thread::CommandChannel::Receiver receiver,
                          std::shared_ptr<std::atomic<bool>> finished, std::function<void()> on_end);

// In a forked child, before it starts its own client: closes the inherited
// connection of the parent process's client (when that process was a child
// itself), so that the parent sees that connection end when its owner does.
// Touches no lock.
void close_inherited_client_socket() noexcept;

}  // namespace vantelo::ipc
