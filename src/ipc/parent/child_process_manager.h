#pragma once
// The top-level process's side of the parent-child IPC.
//
// One server thread ("vantelo-ipc") runs a single-threaded event loop that
// accepts the children's connections on "<ipc dir>/memory.sock" and serves
// each with a read loop: a child's memory commands go into the parent's own
// state-thread queue, in the order the child produced them; its responses go
// to the request cycle that asked for them.
//
// Only a peer running as this process's user is served (the directory is
// private too, but a socket can be reached through a descriptor passed from
// elsewhere); any other is closed at once and logged.
//
// When a child's connection ends (the child exited, exec'd or was killed),
// the memory it still held is released in the tracker: a dead process holds
// nothing.
//
// Tables: the connection table and the pending-response table each have
// their own mutex; no code holds both at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "performance/process_sample.h"
#include "state_thread/send_to_state_thread.h"
#include "util/channel.h"

namespace vantelo::ipc {

inline constexpr std::chrono::milliseconds CHILD_RESPONSE_DEADLINE{5};

struct ParentConnection;
class ParentEventLoop;

class ChildProcessManager {
 public:
  // Binds "<ipc_directory>/memory.sock" and starts the server thread. Panics
  // when the socket cannot be bound or the loop cannot be set up.
  static std::unique_ptr<ChildProcessManager> run_parent_event_loop(const std::filesystem::path& ipc_directory,
                                                                    state_thread::CommandChannel::Sender state_sender);

  // One request cycle: asks every connected child for its sample (all at
  // once, 5 ms each) and returns the samples that arrived in time, in no
  // particular order. Blocks the caller (the performance sampler).
  std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking();

  // For tests: connections currently in the table.
  std::size_t connection_count();

  ~ChildProcessManager();
  ChildProcessManager(const ChildProcessManager&) = delete;
  ChildProcessManager& operator=(const ChildProcessManager&) = delete;

  // Shared with the event loop's connection tasks.
  struct Tables {
    std::mutex connections_lock;
    std::unordered_map<int, std::shared_ptr<ParentConnection>> connections;  // guarded by connections_lock
    std::mutex pending_lock;
    // guarded by pending_lock
    std::unordered_map<std::uint64_t, std::shared_ptr<util::Reply<performance::ProcessPerformanceSample>::Sender>>
        pending;
  };

 private:
  ChildProcessManager() = default;
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  std::atomic<std::uint64_t> next_command_id_{0};
  std::unique_ptr<ParentEventLoop> loop_;
};

// The manager of this top-level process, once started (set once, never
// replaced; not carried into forked children, which never ask their own).
ChildProcessManager* child_process_manager();
// Fails (returns false) when a manager is already set.
bool set_child_process_manager(std::unique_ptr<ChildProcessManager> manager);

}  // namespace vantelo::ipc
