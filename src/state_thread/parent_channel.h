#pragma once
// A child process's queue of commands for its parent: the state-thread handle
// sends into it (instead of to a local state thread) and the child IPC client
// drains it and forwards every command over the socket.
#include <mutex>
#include <optional>

#include "configuration/configuration.h"
#include "state_thread/commands.h"
#include "state_thread/send_to_state_thread.h"

namespace vantelo::configuration {

struct ParentCommandsChannel {
  using Channel = util::Channel<state_thread::TrackingCommandEnum>;
  ParentCommandsChannel() {
    // Bounded as the state thread's own queue (send_to_state_thread.h).
    auto [s, r] = Channel::make(state_thread::QUEUE_CAPACITY);
    sender = std::move(s);
    receiver = std::move(r);
  }
  std::mutex lock;
  std::optional<Channel::Sender> sender;  // guarded by lock; taken out once
  Channel::Receiver receiver;
};

// Takes the sending end out of a child configuration (once); empty for a
// top-level process or when already taken.
std::optional<ParentCommandsChannel::Channel::Sender> take_parent_commands_sender(const Configuration& config);

}  // namespace vantelo::configuration
