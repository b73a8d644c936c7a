#include "ipc/child/child_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "configuration/configuration.h"
#include "ipc/mod/frame.h"
#include "ipc/mod/messages.h"
#include "memory/thread_state/thread_state.h"
#include "native_thread/native_thread.h"
#include "panics/panics.h"
#include "util/descriptors.h"

namespace vantelo::ipc {

namespace {

// The descriptor of this process's connection to the parent, for the fork
// handler of a child process's own children; -1 when it lives in the
// profiler's own table, which a fork does not copy.
std::atomic<int> CLIENT_SOCKET{-1};

// -1 when the socket was closed under us before it could connect.
util::Result<int> connect_to_parent(const std::filesystem::path& ipc_directory) {
  const std::string path = (ipc_directory / configuration::IPC_SOCKET_NAME).native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return util::Error::of("IPC socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = util::move_descriptor_high(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return util::Error::of(IoError::from_errno(errno).message);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (errno == EINTR) continue;
    // Closed under us: a child on its way to exec closes every descriptor
    // (and its number may belong to another file by now, so it is not ours
    // to close). Nothing to report; the process is about to be replaced.
    if (errno == EBADF || errno == ENOTSOCK) return -1;
    const std::string cause = IoError::from_errno(errno).message;
    ::close(fd);
    return util::Error::of(cause).context("Failed to connect to " + path);
  }
}

struct Connection {
  int fd;
  std::mutex send_lock;  // one frame at a time on the socket
  std::optional<IoError> send(const MessageFromChild& message, std::string* encode_error) {
    auto payload = encode_message(message);
    if (!payload) {
      *encode_error = payload.error().message;
      return std::nullopt;
    }
    std::lock_guard<std::mutex> g(send_lock);
    return write_frame(fd, *payload);
  }
  // Sends the commands as one write of many frames: one system call for a
  // batch instead of two per command, on both ends of the socket.
  std::optional<IoError> send_updates(std::deque<state_thread::TrackingCommandEnum>& commands,
                                      std::string* encode_error) {
    constexpr std::size_t FLUSH_BYTES = 1 << 20;
    for (auto& command : commands) {
      auto payload = encode_message(MessageFromChild(UpdateFromChild{std::move(command)}));
      if (!payload) {
        *encode_error = payload.error().message;
        return std::nullopt;
      }
      if (auto error = append_frame(batch, *payload)) {
        *encode_error = error->message;
        return std::nullopt;
      }
      if (batch.size() >= FLUSH_BYTES) {
        if (auto error = flush()) return error;
      }
    }
    return flush();
  }

 private:
  std::optional<IoError> flush() {
    std::lock_guard<std::mutex> g(send_lock);
    auto error = write_bytes(fd, batch);
    batch.clear();
    return error;
  }
  std::vector<std::uint8_t> batch;  // used by the forwarding thread only
};

// Answers the parent's requests until the connection ends.
void handle_requests(std::shared_ptr<Connection> connection) {
  memory::NoTracking::forever(memory::prevent_tracking());
  GetCurrentProcessCallstacks::start_cpu_accounting();
  FrameReader reader;
  for (;;) {
    Frame frame;
    IoError error;
    if (reader.read_some(connection->fd, &frame, &error) != FrameReader::Step::Frame) {
      if (!is_connection_closed(error)) {
        util::write_to_program_stream(2, "=Vantelo= Error reading IPC command from parent: " + error.message + "\n");
      }
      return;
    }
    for (int fd : frame.fds) ::close(fd);
    auto request = decode_request(frame.payload);
    if (!request) {
      util::write_to_program_stream(
          2, "=Vantelo= Error reading IPC command from parent: " + request.error().message + "\n");
      return;
    }
    try {
      Response response{request->command_id, request->callable.call()};
      std::string ignored;
      (void)connection->send(MessageFromChild(std::move(response)), &ignored);
    } catch (...) {
      // No answer: the parent's deadline covers it.
    }
  }
}

// Forwards the queue until it closes; an error is returned, not printed.
util::Status forward_commands(const std::filesystem::path& ipc_directory,
                              state_thread::CommandChannel::Receiver& receiver) {
  panics::failpoint("child_ipc");
  auto fd = connect_to_parent(ipc_directory);
  if (!fd) return fd.error();
  if (*fd < 0) return util::ok_status();
  auto connection = std::make_shared<Connection>();
  connection->fd = *fd;
  if (!util::in_profiler_table()) CLIENT_SOCKET.store(*fd, std::memory_order_relaxed);
  native_thread::ProfilerThread("vantelo-ipc-req", [connection] { handle_requests(connection); });
  util::Status result = util::ok_status();
  std::deque<state_thread::TrackingCommandEnum> commands;
  while (receiver.recv_all(commands)) {
    std::string encode_error;
    auto error = connection->send_updates(commands, &encode_error);
    commands.clear();
    if (!encode_error.empty()) {
      result = util::Error::of(encode_error).context("Error sending from IPC child to parent");
      break;
    }
    if (error) {
      if (!is_connection_closed(*error)) {
        result = util::Error::of(error->message).context("Error sending from IPC child to parent");
      }
      break;
    }
  }
  // Wakes the request reader; the descriptor stays open (and reserved) until
  // the process ends, so it is never closed under the reader.
  ::shutdown(connection->fd, SHUT_RDWR);
  return result;
}

}  // namespace

void run_child_event_loop(std::filesystem::path ipc_directory, state_thread::CommandChannel::Receiver receiver,
                          std::shared_ptr<std::atomic<bool>> finished, std::function<void()> on_end) {
  native_thread::ProfilerThread(
      "vantelo-ipc", [ipc_directory = std::move(ipc_directory), receiver = std::move(receiver),
                      finished = std::move(finished), on_end = std::move(on_end)]() mutable {
        memory::NoTracking::forever(memory::prevent_tracking());
        util::Status result = util::ok_status();
        try {
          panics::failpoint("child_ipc_startup");
          result = forward_commands(ipc_directory, receiver);
        } catch (const std::exception& e) {
          result = util::Error::of(e.what());
        }
        try {
          if (on_end) on_end();
        } catch (...) {
        }
        // Nothing drains the queue any more: drop what is in it and refuse
        // what would come.
        receiver.close();
        // Reported before the exit hook is released, so it is never lost to
        // the process ending.
        if (!result)
          util::write_to_program_stream(2, "=Vantelo= Error in subprocess IPC: " + result.error().message + "\n");
        finished->store(true, std::memory_order_release);  // pairs with the exit hook's acquire
      });
}

void close_inherited_client_socket() noexcept {
  const int fd = CLIENT_SOCKET.exchange(-1, std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
}

}  // namespace vantelo::ipc
