#include "util/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace vantelo::util {
namespace {

constexpr int MAX_FLOOR = 512;

// A lock-free set: a fork may happen at any moment on another thread, and the
// child must be able to read the set without taking a lock. A slot holds the
// descriptor plus one, so that the zero-initialised array is empty.
constexpr int KEPT_SLOTS = 4096;
constinit std::atomic<int> KEPT[KEPT_SLOTS];

__thread bool IN_PROFILER_TABLE __attribute__((tls_model("initial-exec"))) = false;
// Written once per process by the thread that made the profiler's table
// (again in a forked child); read by any thread of that table.
constinit std::atomic<int> PROGRAM_PIDFD{-1};

bool write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The program's current `stream`, as a descriptor of the calling thread's
// table; -1 if it cannot be had.
int borrow_program_stream(int stream) noexcept {
  int fd = -1;
  const int pidfd = PROGRAM_PIDFD.load(std::memory_order_acquire);
  if (pidfd >= 0) fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, stream, 0));
  if (fd < 0) {
    const char* path = stream == 1 ? "/proc/self/fd/1" : "/proc/self/fd/2";
    fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  }
  return fd;
}

// Guards the streams lent to Python code: two profiler threads may run such
// code at once, and the last to finish puts /dev/null back.
std::mutex LENT_STREAMS_LOCK;
int LENT_STREAMS_USERS = 0;  // guarded by LENT_STREAMS_LOCK

int descriptor_floor() noexcept {
  static const int floor = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_FLOOR;
    return static_cast<int>(std::min<rlim_t>(MAX_FLOOR, limit.rlim_cur / 2));
  }();
  return floor;
}

}  // namespace

int move_descriptor_high(int fd) noexcept {
  if (fd < 0 || fd >= descriptor_floor()) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, descriptor_floor());
  if (high < 0) return fd;
  ::close(fd);
  return high;
}

bool in_profiler_table() noexcept { return IN_PROFILER_TABLE; }
void set_in_profiler_table(bool value) noexcept { IN_PROFILER_TABLE = value; }
void set_program_pidfd(int pidfd) noexcept { PROGRAM_PIDFD.store(pidfd, std::memory_order_release); }

void write_to_program_stream(int stream, std::string_view text) noexcept {
  const int saved_errno = errno;
  if (!IN_PROFILER_TABLE) {
    (void)write_all(stream, text);
    errno = saved_errno;
    return;
  }
  // The program's table is the one of the process's first thread: borrow
  // what it has under `stream` for this one write.
  const int fd = borrow_program_stream(stream);
  if (fd >= 0) {
    (void)write_all(fd, text);
    ::close(fd);
  }
  errno = saved_errno;
}

ProgramStreamsForPython::ProgramStreamsForPython() noexcept {
  if (!IN_PROFILER_TABLE) return;
  const int saved_errno = errno;
  std::lock_guard<std::mutex> g(LENT_STREAMS_LOCK);
  active_ = true;
  if (LENT_STREAMS_USERS++ == 0) {
    for (int stream : {1, 2}) {
      const int fd = borrow_program_stream(stream);
      if (fd < 0) continue;
      ::dup2(fd, stream);
      ::close(fd);
    }
  }
  errno = saved_errno;
}

ProgramStreamsForPython::~ProgramStreamsForPython() {
  if (!active_) return;
  const int saved_errno = errno;
  std::lock_guard<std::mutex> g(LENT_STREAMS_LOCK);
  if (--LENT_STREAMS_USERS == 0) {
    // Not kept: a program that closes its output (a daemon, a filter that
    // is done) must not find it held open by us.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      for (int stream : {1, 2}) ::dup2(null, stream);
      ::close(null);
    }
  }
  errno = saved_errno;
}

void with_low_descriptors_reserved(const std::function<void()>& fn) {
  std::vector<int> reserved;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    reserved.push_back(null);
    for (int fd = null; fd >= 0 && fd < descriptor_floor();) {
      fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      if (fd >= descriptor_floor()) {
        ::close(fd);
        break;
      }
      reserved.push_back(fd);
    }
  }
  struct Release {
    std::vector<int>& fds;
    ~Release() {
      for (int fd : fds) ::close(fd);
    }
  } release{reserved};
  fn();
}

void keep_descriptor(int fd) noexcept {
  if (fd < 0 || IN_PROFILER_TABLE) return;
  for (auto& slot : KEPT) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel)) return;
  }
}

void forget_descriptor(int fd) noexcept {
  if (fd < 0) return;
  for (auto& slot : KEPT) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  }
}

void release_descriptor(int fd) noexcept {
  if (fd < 0) return;
  forget_descriptor(fd);
  ::close(fd);
}

void close_kept_descriptors_after_fork() noexcept {
  for (auto& slot : KEPT) {
    const int kept = slot.exchange(0, std::memory_order_acq_rel);
    if (kept != 0) ::close(kept - 1);
  }
}

}  // namespace vantelo::util
