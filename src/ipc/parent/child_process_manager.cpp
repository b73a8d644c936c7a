#include "ipc/parent/child_process_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>

#include "ipc/mod/frame.h"
#include "ipc/mod/messages.h"
#include "memory/thread_state/thread_state.h"
#include "native_thread/native_thread.h"
#include "native_thread/profiler_files.h"
#include "panics/panics.h"
#include "util/descriptors.h"
#include "util/logging.h"

namespace vantelo::ipc {

using asio::local::stream_protocol;
using performance::ProcessPerformanceSample;

// One child's connection. The event loop reads from it; the request cycle
// writes requests to it from the sampler's thread (under write_lock).
struct ParentConnection {
  explicit ParentConnection(stream_protocol::socket s) : socket(std::move(s)) {}
  stream_protocol::socket socket;
  FrameReader reader;     // event loop only
  pid_t pid = 0;          // from the peer's credentials
  std::mutex write_lock;  // held while a request is written
  // The rest of a request whose write timed out midway (guarded by
  // write_lock): written before the next one, so that the child reads whole
  // frames. Its answer comes too late for any cycle and is dropped.
  std::vector<std::uint8_t> unsent;
  std::atomic<bool> ended{false};  // set before the entry leaves the table
};

class ParentEventLoop {
 public:
  ParentEventLoop(std::shared_ptr<ChildProcessManager::Tables> tables,
                  state_thread::CommandChannel::Sender state_sender)
      : tables_(std::move(tables)), state_sender_(std::move(state_sender)), acceptor_(io_) {}

  void bind(const std::filesystem::path& socket_path) {
    asio::error_code ec;
    acceptor_.open(stream_protocol(), ec);
    if (!ec) acceptor_.bind(stream_protocol::endpoint(socket_path.native()), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Never inherited by a program the process execs (the socket is opened
    // without the flag).
    if (!ec && ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      ec = asio::error_code(errno, asio::system_category());
    }
    if (ec) panics::panic("Failed to bind the IPC socket " + socket_path.native() + ": " + ec.message());
  }

  void start() {
    thread_.emplace("vantelo-ipc", [this] { run(); });
  }

  // A top-level process never stops its server; tests do.
  ~ParentEventLoop() {
    io_.stop();
    if (thread_) thread_->join();
    // The connections' sockets belong to this loop: they go before it does.
    std::lock_guard<std::mutex> g(tables_->connections_lock);
    tables_->connections.clear();
  }

 private:
  void run() {
    memory::NoTracking::forever(memory::prevent_tracking());
    asio::error_code ec;
    acceptor_.non_blocking(true, ec);
    if (ec) {
      util::write_to_program_stream(2, "=Vantelo= Couldn't set IPC socket to non-blocking?!\n");
      return;
    }
    accept_next();
    auto work = asio::make_work_guard(io_);
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // A failed handler ends its own connection only.
        util::write_to_program_stream(
            2, std::string("=Vantelo= Error handling subprocess IPC in parent: ") + e.what() + "\n");
      }
    }
  }

  void accept_next() {
    acceptor_.async_accept([this](const asio::error_code& ec, stream_protocol::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        accept_failures_ = 0;
        serve(std::move(socket));
        accept_next();
        return;
      }
      // The connection stays in the listen queue, and accepting again at once
      // fails again for as long as the cause lasts (out of descriptors:
      // EMFILE or ENFILE, or of memory): a busy loop that printed a line per
      // turn. Told once; retried after a pause that grows to a second.
      if (!accept_error_told_) {
        accept_error_told_ = true;
        util::write_to_program_stream(
            2, "=Vantelo= Error accepting unix socket for subprocess IPC: " + ec.message() + " (retrying)\n");
      }
      const auto pause =
          std::chrono::milliseconds(std::min<int64_t>(1000, int64_t{10} << std::min(accept_failures_, 7)));
      ++accept_failures_;
      accept_retry_.expires_after(pause);
      accept_retry_.async_wait([this](const asio::error_code& wait_ec) {
        if (wait_ec != asio::error::operation_aborted) accept_next();
      });
    });
  }

  void serve(stream_protocol::socket socket) {
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      util::log_warn("Refused an IPC connection from a process of another user (uid " + std::to_string(peer.uid) +
                     ", pid " + std::to_string(peer.pid) + ")");
      asio::error_code ignored;
      socket.close(ignored);
      return;
    }
    asio::error_code ec;
    // Never inherited by a program the process starts.
    (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Kept for the child's lifetime: away from the numbers the program uses
    // (in the profiler's own table it is out of the program's way already).
    const int high = util::in_profiler_table() ? -1 : util::move_descriptor_high(::dup(socket.native_handle()));
    if (high >= 0) {
      socket.close(ec);
      socket.assign(stream_protocol(), high, ec);
      if (ec) {
        ::close(high);
        util::write_to_program_stream(
            2, std::string("=Vantelo= Error handling subprocess IPC in parent: ") + ec.message() + "\n");
        return;
      }
    }
    socket.non_blocking(true, ec);
    if (ec) {
      util::write_to_program_stream(
          2, std::string("=Vantelo= Error handling subprocess IPC in parent: ") + ec.message() + "\n");
      return;
    }
    auto connection = std::make_shared<ParentConnection>(std::move(socket));
    connection->pid = peer.pid;
    {
      std::lock_guard<std::mutex> g(tables_->connections_lock);
      tables_->connections[connection->socket.native_handle()] = connection;
    }
    wait_readable(connection);
  }

  void wait_readable(const std::shared_ptr<ParentConnection>& connection) {
    connection->socket.async_wait(stream_protocol::socket::wait_read, [this, connection](const asio::error_code& ec) {
      if (ec) return end(connection, IoError{IoErrorKind::Other, ec.message()});
      read_available(connection);
    });
  }

  void read_available(const std::shared_ptr<ParentConnection>& connection) {
    for (;;) {
      Frame frame;
      IoError error;
      switch (connection->reader.read_some(connection->socket.native_handle(), &frame, &error)) {
        case FrameReader::Step::WouldBlock:
          return wait_readable(connection);
        case FrameReader::Step::Error:
          return end(connection, error);
        case FrameReader::Step::Frame:
          for (int fd : frame.fds) ::close(fd);  // no message of ours carries any
          if (auto failure = handle(frame)) return end(connection, *failure);
      }
    }
  }

  std::optional<IoError> handle(const Frame& frame) {
    auto message = decode_message(frame.payload);
    if (!message) return IoError{IoErrorKind::InvalidData, message.error().message};
    if (auto* update = std::get_if<UpdateFromChild>(&*message)) {
      // A full queue makes this loop wait (and so the children, whose sockets
      // fill), or drops a child's allocation, as for the parent's own
      // threads.
      if (!state_thread::send_with_overflow(state_sender_, std::move(update->command))) {
        return IoError{IoErrorKind::Other, "the memory state thread's queue is closed"};
      }
      return std::nullopt;
    }
    auto& response = std::get<Response>(*message);
    std::shared_ptr<util::Reply<ProcessPerformanceSample>::Sender> slot;
    {
      std::lock_guard<std::mutex> g(tables_->pending_lock);
      auto it = tables_->pending.find(response.command_id);
      if (it == tables_->pending.end()) return std::nullopt;  // late: its cycle is over
      slot = std::move(it->second);
      tables_->pending.erase(it);
    }
    (void)slot->send(std::move(response.response));
    return std::nullopt;
  }

  void end(const std::shared_ptr<ParentConnection>& connection, const IoError& error) {
    if (!is_connection_closed(error)) {
      util::write_to_program_stream(
          2, std::string("=Vantelo= Error handling subprocess IPC in parent: Err(") + error.message + ")\n");
    }
    connection->ended.store(true, std::memory_order_release);  // pairs with the request cycle's put-back
    {
      std::lock_guard<std::mutex> g(tables_->connections_lock);
      auto it = tables_->connections.find(connection->socket.native_handle());
      if (it != tables_->connections.end() && it->second == connection) tables_->connections.erase(it);
    }
    (void)state_sender_.send(
        state_thread::ProcessExitedCommand{static_cast<state_thread::ProcessUid>(connection->pid)});
    // Closing waits for a request being written to this connection.
    std::lock_guard<std::mutex> g(connection->write_lock);
    asio::error_code ignored;
    connection->socket.close(ignored);
  }

  asio::io_context io_{1};
  // Only touched on the loop's thread.
  asio::steady_timer accept_retry_{io_};
  int accept_failures_ = 0;
  bool accept_error_told_ = false;
  std::shared_ptr<ChildProcessManager::Tables> tables_;
  state_thread::CommandChannel::Sender state_sender_;
  stream_protocol::acceptor acceptor_;
  std::optional<native_thread::ProfilerThread> thread_;
};

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_parent_event_loop(
    const std::filesystem::path& ipc_directory, state_thread::CommandChannel::Sender state_sender) {
  std::unique_ptr<ChildProcessManager> manager(new ChildProcessManager());
  // The loop's descriptors (its poller, wake-up and timer, the listening
  // socket, every child's connection) live in the profiler's own table.
  // Where the kernel refuses that table, they are opened above the numbers
  // the program uses (this runs at start-up, before the program).
  native_thread::run_in_profiler_table([&] {
    const auto open_loop = [&] {
      manager->loop_ = std::make_unique<ParentEventLoop>(manager->tables_, std::move(state_sender));
      manager->loop_->bind(ipc_directory / configuration::IPC_SOCKET_NAME);
    };
    if (util::in_profiler_table()) {
      open_loop();
    } else {
      util::with_low_descriptors_reserved(open_loop);
    }
    manager->loop_->start();
  });
  return manager;
}

ChildProcessManager::~ChildProcessManager() = default;

std::size_t ChildProcessManager::connection_count() {
  std::lock_guard<std::mutex> g(tables_->connections_lock);
  return tables_->connections.size();
}

std::vector<ProcessPerformanceSample> ChildProcessManager::run_command_in_children_blocking() {
  using Clock = std::chrono::steady_clock;
  using ReplySlot = util::Reply<ProcessPerformanceSample>;
  // 1. Connections accepted from now on wait for the next cycle.
  std::unordered_map<int, std::shared_ptr<ParentConnection>> taken;
  {
    std::lock_guard<std::mutex> g(tables_->connections_lock);
    taken.swap(tables_->connections);
  }
  // 2. Replies left over from earlier cycles are dropped here.
  struct Request {
    std::shared_ptr<ParentConnection> connection;
    std::uint64_t command_id;
    ReplySlot::Receiver receiver;
    bool failed = false;
  };
  std::vector<Request> requests;
  requests.reserve(taken.size());
  {
    std::lock_guard<std::mutex> g(tables_->pending_lock);
    tables_->pending.clear();
    for (auto& [fd, connection] : taken) {
      auto [sender, receiver] = ReplySlot::make();
      const std::uint64_t id = next_command_id_.fetch_add(1, std::memory_order_relaxed);
      tables_->pending.emplace(id, std::make_shared<ReplySlot::Sender>(std::move(sender)));
      requests.push_back(Request{connection, id, std::move(receiver)});
    }
  }
  // 3. Every deadline starts before the first request is written.
  const Clock::time_point deadline = Clock::now() + CHILD_RESPONSE_DEADLINE;
  // 4. A child too slow to take its request in time (its socket is full)
  // misses this cycle only: it is asked again at the next one. Only a
  // connection that is closed or broken leaves the table.
  std::vector<bool> keep(requests.size(), true);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Request& r = requests[i];
    const std::vector<std::uint8_t> payload = encode_request(RunCommandInChild{r.command_id, {}});
    std::optional<IoError> error;
    {
      std::lock_guard<std::mutex> g(r.connection->write_lock);
      if (r.connection->ended.load(std::memory_order_acquire)) {
        error = IoError{IoErrorKind::BrokenPipe, "connection ended"};
      } else {
        std::vector<std::uint8_t> bytes = std::move(r.connection->unsent);
        r.connection->unsent.clear();
        const std::size_t owed = bytes.size();
        error = append_frame(bytes, payload);
        std::size_t sent = 0;
        if (!error) error = write_bytes(r.connection->socket.native_handle(), bytes, deadline, &sent);
        // A request not begun is simply dropped; one begun is finished later.
        if (error && error->kind == IoErrorKind::TimedOut) {
          const std::size_t end = sent > owed ? bytes.size() : owed;
          r.connection->unsent.assign(bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
      }
    }
    if (error) {
      r.failed = true;
      if (error->kind == IoErrorKind::TimedOut) continue;
      keep[i] = false;
      if (!is_connection_closed(*error)) {
        util::write_to_program_stream(
            2, std::string("=Vantelo= Unexpected error sending command to child process via IPC: ") + error->message +
                   "\n");
      }
    }
  }
  // 5.
  std::vector<ProcessPerformanceSample> samples;
  for (Request& r : requests) {
    if (r.failed) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<ProcessPerformanceSample> sample;
    if (r.receiver.wait(std::max(left, std::chrono::milliseconds(0)), &sample) == ReplySlot::Receiver::Outcome::Value) {
      samples.push_back(std::move(*sample));
    }
  }
  // 6. A connection whose task ended meanwhile is not put back.
  {
    std::lock_guard<std::mutex> g(tables_->connections_lock);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Request& r = requests[i];
      if (!keep[i] || r.connection->ended.load(std::memory_order_acquire)) continue;
      tables_->connections.emplace(r.connection->socket.native_handle(), r.connection);
    }
  }
  return samples;
}

namespace {
std::atomic<ChildProcessManager*> MANAGER{nullptr};
std::atomic<pid_t> MANAGER_PID{0};
}  // namespace

ChildProcessManager* child_process_manager() {
  ChildProcessManager* m = MANAGER.load(std::memory_order_acquire);  // pairs with the store below
  if (m == nullptr || MANAGER_PID.load(std::memory_order_relaxed) != ::getpid()) return nullptr;
  return m;
}

bool set_child_process_manager(std::unique_ptr<ChildProcessManager> manager) {
  ChildProcessManager* expected = nullptr;
  MANAGER_PID.store(::getpid(), std::memory_order_relaxed);
  if (!MANAGER.compare_exchange_strong(expected, manager.get(), std::memory_order_acq_rel)) return false;
  (void)manager.release();  // lives until the process ends
  return true;
}

}  // namespace vantelo::ipc
