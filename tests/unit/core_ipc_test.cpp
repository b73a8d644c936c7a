// The parent-child socket: frames, messages, the parent's server and request
// cycle, and the child's client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ipc/child/child_client.h"
#include "ipc/mod/frame.h"
#include "ipc/mod/messages.h"
#include "ipc/parent/child_process_manager.h"

namespace vantelo::ipc {
namespace {

using namespace std::chrono_literals;
using performance::ProcessPerformanceSample;
using state_thread::CommandChannel;
using state_thread::TrackingCommandEnum;

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_writer() {
    ::close(fds[0]);
    fds[0] = -1;
  }
};

void write_all(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::vector<uint8_t> framed(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(FRAME_HEADER_SIZE);
  encode_frame_header(static_cast<uint32_t>(payload.size()), 0, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads one frame from a non-blocking socket, waiting as needed.
FrameReader::Step read_frame(int fd, FrameReader& reader, Frame* frame, IoError* error) {
  for (int i = 0; i < 2000; ++i) {
    auto step = reader.read_some(fd, frame, error);
    if (step != FrameReader::Step::WouldBlock) return step;
    std::this_thread::sleep_for(1ms);
  }
  return FrameReader::Step::WouldBlock;
}

TEST(IpcFrames, RequestBytesAreTheDocumentedExample) {
  struct Case {
    uint64_t id;
    std::vector<uint8_t> frame;
  };
  const Case cases[] = {
      {5, {9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}},
      {0, {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0102030405060708, {9, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(framed(encode_request(RunCommandInChild{c.id, {}})), c.frame) << c.id;
    auto decoded = decode_request(encode_request(RunCommandInChild{c.id, {}}));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->command_id, c.id);
  }
  // Without the end marker, or with a byte too many, a request is rejected.
  EXPECT_FALSE(decode_request(std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}).ok());
  EXPECT_FALSE(decode_request(std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 1, 0}).ok());
}

TEST(IpcFrames, AFrameArrivingInPiecesIsReassembled) {
  SocketPair pair;
  ASSERT_EQ(::fcntl(pair.fds[1], F_SETFL, O_NONBLOCK), 0);
  std::vector<uint8_t> payload(100000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> bytes = framed(payload);
  std::thread writer([&] {
    // The header split in two, then the payload in uneven pieces.
    const size_t cuts[] = {3, 8, 9, 1000, 50000, bytes.size()};
    size_t from = 0;
    for (size_t to : cuts) {
      ASSERT_EQ(::write(pair.fds[0], bytes.data() + from, to - from), static_cast<ssize_t>(to - from));
      from = to;
      std::this_thread::sleep_for(2ms);
    }
    // A second frame right behind the first.
    write_all(pair.fds[0], framed({42}));
  });
  FrameReader reader;
  Frame frame;
  IoError error;
  ASSERT_EQ(read_frame(pair.fds[1], reader, &frame, &error), FrameReader::Step::Frame);
  EXPECT_EQ(frame.payload, payload);
  ASSERT_EQ(read_frame(pair.fds[1], reader, &frame, &error), FrameReader::Step::Frame);
  EXPECT_EQ(frame.payload, std::vector<uint8_t>{42});
  writer.join();
}

TEST(IpcFrames, APeerClosingMidFrameEndsTheConnectionQuietly) {
  for (size_t keep : {size_t{0}, size_t{5}, FRAME_HEADER_SIZE + 2}) {
    SocketPair pair;
    std::vector<uint8_t> bytes = framed({1, 2, 3, 4, 5, 6});
    bytes.resize(keep);
    if (!bytes.empty()) write_all(pair.fds[0], bytes);
    pair.close_writer();
    FrameReader reader;
    Frame frame;
    IoError error;
    ASSERT_EQ(reader.read_some(pair.fds[1], &frame, &error), FrameReader::Step::Error) << keep;
    EXPECT_EQ(error.message, "could not read");
    EXPECT_EQ(error.kind, IoErrorKind::UnexpectedEof);
    EXPECT_TRUE(is_connection_closed(error));
  }
}

// A program closing every descriptor before exec takes our socket's number;
// the next file opened may reuse it. Either way the connection is gone, and
// quietly so.
TEST(IpcFrames, ASocketClosedUnderTheReaderEndsTheConnectionQuietly) {
  for (const bool reused : {false, true}) {
    SocketPair pair;
    const int fd = pair.fds[1];
    ::close(fd);
    pair.fds[1] = -1;
    int file = -1;
    if (reused) {
      file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(file, fd);
    }
    FrameReader reader;
    Frame frame;
    IoError error;
    ASSERT_EQ(reader.read_some(fd, &frame, &error), FrameReader::Step::Error) << reused;
    EXPECT_TRUE(is_connection_closed(error)) << reused << " " << error.message;
    if (file >= 0) ::close(file);
  }
}

TEST(IpcFrames, DescriptorsTravelWithThePayloadAndArriveCloseOnExec) {
  SocketPair pair;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::vector<uint8_t> payload = {7, 7, 7};
  const int passed[] = {pipe_fds[1]};
  ASSERT_FALSE(write_frame(pair.fds[0], payload, passed).has_value());
  FrameReader reader;
  Frame frame;
  IoError error;
  ASSERT_EQ(reader.read_some(pair.fds[1], &frame, &error), FrameReader::Step::Frame);
  EXPECT_EQ(frame.payload, payload);
  ASSERT_EQ(frame.fds.size(), 1u);
  EXPECT_NE(::fcntl(frame.fds[0], F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(frame.fds[0], "x", 1), 1);  // the received end is the pipe's
  char c = 0;
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  for (int fd : {pipe_fds[0], pipe_fds[1], frame.fds[0]}) ::close(fd);
}

TEST(IpcFrames, OversizedHeadersAndWritesToAClosedPeerAreErrors) {
  SocketPair pair;
  std::vector<uint8_t> header(FRAME_HEADER_SIZE);
  encode_frame_header(MAX_PAYLOAD_SIZE + 1, 0, header.data());
  write_all(pair.fds[0], header);
  FrameReader reader;
  Frame frame;
  IoError error;
  EXPECT_EQ(reader.read_some(pair.fds[1], &frame, &error), FrameReader::Step::Error);
  EXPECT_EQ(error.kind, IoErrorKind::InvalidData);

  SocketPair other;
  ::close(other.fds[1]);
  other.fds[1] = -1;
  auto failure = write_frame(other.fds[0], std::vector<uint8_t>{1});
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(is_connection_closed(*failure));
}

ProcessPerformanceSample sample_of(uint64_t pid) {
  ProcessPerformanceSample s;
  s.pid = pid;
  s.python_thread_callstacks.push_back({pid + 1, memtrack::Callstack(), performance::ThreadStatus::Waiting});
  return s;
}

TEST(IpcMessages, MessagesFromChildrenRoundTripAndBadOnesAreRejected) {
  const MessageFromChild messages[] = {
      UpdateFromChild{state_thread::AddAllocationCommand{memtrack::ProcessUid{9}, {1, 2}, 0x1000, 1 << 20}},
      UpdateFromChild{state_thread::Noop{77}},
      Response{12, sample_of(4321)},
  };
  for (const MessageFromChild& m : messages) {
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->back(), 0x01);
    auto back = decode_message(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(encode_message(*back).value(), *bytes);
    // Every prefix is too short.
    for (size_t n = 0; n < bytes->size(); ++n) {
      EXPECT_FALSE(decode_message(std::span<const uint8_t>(bytes->data(), n)).ok()) << n;
    }
  }
  EXPECT_FALSE(decode_message(std::vector<uint8_t>{2, 0, 0, 0, 1}).ok());  // unknown variant
  // Commands that carry reply channels never leave the process.
  EXPECT_FALSE(encode_message(UpdateFromChild{state_thread::ProcessExitedCommand{memtrack::ProcessUid{1}}}).ok());
}

// A directory with a running parent server, and a queue standing in for the
// parent's state thread.
class ParentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantelo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto [sender, receiver] = CommandChannel::make();
    state = std::move(receiver);
    manager = ChildProcessManager::run_parent_event_loop(dir, std::move(sender));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A child's end of a new connection (blocking), once the server lists it.
  int connect_child(size_t expected_connections) {
    const std::string path = (dir / "memory.sock").native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    wait_for_connections(expected_connections);
    return fd;
  }
  void wait_for_connections(size_t n) {
    for (int i = 0; i < 2000 && manager->connection_count() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(manager->connection_count(), n);
  }
  std::optional<TrackingCommandEnum> next_command() { return state.recv_timeout(std::chrono::milliseconds(2000)); }

  std::filesystem::path dir;
  CommandChannel::Receiver state;
  std::unique_ptr<ChildProcessManager> manager;
};

TEST_F(ParentServer, ACycleWithoutChildrenReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->run_command_in_children_blocking().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5ms);
}

// A child that answers every request of a cycle after `delay` (read at each
// request), until its connection is shut down.
std::thread answer_all(int fd, const std::atomic<int>& delay_ms, uint64_t pid) {
  return std::thread([fd, &delay_ms, pid] {
    FrameReader reader;
    for (;;) {
      Frame frame;
      IoError error;
      if (reader.read_some(fd, &frame, &error) != FrameReader::Step::Frame) return;
      auto request = decode_request(frame.payload);
      ASSERT_TRUE(request.ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
      auto bytes = encode_message(Response{request->command_id, sample_of(pid)});
      if (write_frame(fd, *bytes).has_value()) return;
    }
  });
}

TEST_F(ParentServer, ChildrenAnswerInTimeOrAreLeftOutOfThatCycleOnly) {
  const int fast = connect_child(1);
  const int slow = connect_child(2);
  std::atomic<int> no_delay{0}, slow_delay{30};  // 30 ms: past every 5 ms deadline
  std::thread a = answer_all(fast, no_delay, 1001);
  std::thread b = answer_all(slow, slow_delay, 1002);
  // A busy machine may make even the fast child miss a deadline now and then;
  // the slow one can never make it.
  bool fast_seen = false;
  for (int cycle = 0; cycle < 10; ++cycle) {
    for (const auto& s : manager->run_command_in_children_blocking()) {
      EXPECT_EQ(s.pid, 1001u);
      fast_seen = true;
    }
    std::this_thread::sleep_for(35ms);  // the slow answer arrives late and is dropped
  }
  EXPECT_TRUE(fast_seen);
  // Late answers cost nothing: both children stay connected, and once the
  // slow one is quick again both are heard in one cycle.
  EXPECT_EQ(manager->connection_count(), 2u);
  slow_delay = 0;
  std::this_thread::sleep_for(40ms);
  size_t most = 0;
  for (int cycle = 0; cycle < 10 && most < 2; ++cycle) {
    most = std::max(most, manager->run_command_in_children_blocking().size());
  }
  EXPECT_EQ(most, 2u);
  ::shutdown(fast, SHUT_RDWR);
  ::shutdown(slow, SHUT_RDWR);
  a.join();
  b.join();
  ::close(fast);
  ::close(slow);
}

TEST_F(ParentServer, AChildTooSlowToTakeItsRequestIsAskedAgainNextCycle) {
  const int child = connect_child(1);
  // The child reads nothing until its socket is full and requests time out.
  int queued = -1;
  for (int cycle = 0; cycle < 5000; ++cycle) {
    (void)manager->run_command_in_children_blocking();
    int now = 0;
    ASSERT_EQ(::ioctl(child, FIONREAD, &now), 0);
    if (now == queued) break;  // nothing more fits: this cycle's request timed out
    queued = now;
  }
  for (int cycle = 0; cycle < 3; ++cycle) (void)manager->run_command_in_children_blocking();
  EXPECT_EQ(manager->connection_count(), 1u);
  // Reading again (whole frames: a request cut short was finished first), it
  // is heard within a few cycles.
  std::atomic<int> no_delay{0};
  std::thread answering = answer_all(child, no_delay, 1003);
  bool heard = false;
  for (int cycle = 0; cycle < 500 && !heard; ++cycle) {
    for (const auto& s : manager->run_command_in_children_blocking()) heard = heard || s.pid == 1003u;
  }
  EXPECT_TRUE(heard);
  ::shutdown(child, SHUT_RDWR);
  answering.join();
  ::close(child);
}

TEST_F(ParentServer, ChildCommandsReachTheStateQueueInOrderAndAnEndedChildIsForgotten) {
  const int child = connect_child(1);
  for (uint64_t v = 1; v <= 3; ++v) {
    auto bytes = encode_message(UpdateFromChild{state_thread::Noop{v}});
    ASSERT_FALSE(write_frame(child, *bytes).has_value());
  }
  for (uint64_t v = 1; v <= 3; ++v) {
    auto command = next_command();
    ASSERT_TRUE(command.has_value());
    ASSERT_TRUE(std::holds_alternative<state_thread::Noop>(*command));
    EXPECT_EQ(std::get<state_thread::Noop>(*command).value, v);
  }
  ::close(child);
  auto command = next_command();
  ASSERT_TRUE(command.has_value());
  ASSERT_TRUE(std::holds_alternative<state_thread::ProcessExitedCommand>(*command));
  EXPECT_EQ(std::get<state_thread::ProcessExitedCommand>(*command).pid.value, static_cast<uint32_t>(::getpid()));
  wait_for_connections(0);
  EXPECT_TRUE(manager->run_command_in_children_blocking().empty());
}

TEST_F(ParentServer, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The directory is private to its owner; the socket itself must be
  // reachable for the peer to get as far as the server.
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "memory.sock").c_str(), 0777);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "memory.sock").c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    char c;
    // The server closes the connection: end of file.
    ::_exit(::read(fd, &c, 1) == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(manager->connection_count(), 0u);
}

TEST_F(ParentServer, TheChildClientForwardsItsQueueAndAnswersRequests) {
  auto [sender, receiver] = CommandChannel::make();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  run_child_event_loop(dir, receiver, finished, [&] { ended = true; });
  wait_for_connections(1);
  for (uint64_t v = 1; v <= 100; ++v) ASSERT_FALSE(sender.send(state_thread::Noop{v}).has_value());
  for (uint64_t v = 1; v <= 100; ++v) {
    auto command = next_command();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(std::get<state_thread::Noop>(*command).value, v);
  }
  auto samples = manager->run_command_in_children_blocking();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].pid, static_cast<uint64_t>(::getpid()));
  // Closing the queue ends the client normally.
  { auto gone = std::move(sender); }
  for (int i = 0; i < 2000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(ended.load());
}

TEST(IpcChild, AChildWithoutAParentStopsAndDropsItsQueue) {
  auto [sender, receiver] = CommandChannel::make();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  testing::internal::CaptureStderr();
  run_child_event_loop("/nonexistent-vantelo-dir", receiver, finished, [&] { ended = true; });
  for (int i = 0; i < 2000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished->load());
  EXPECT_TRUE(ended.load());
  EXPECT_NE(err.find("=Vantelo= Error in subprocess IPC: "), std::string::npos) << err;
  // Nothing would drain the queue: sending fails instead of piling up.
  EXPECT_TRUE(sender.send(state_thread::Noop{1}).has_value());
}

}  // namespace
}  // namespace vantelo::ipc
