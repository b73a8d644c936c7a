#include "native_thread/profiler_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "memory/thread_state/thread_state.h"
#include "native_thread/native_thread.h"
#include "panics/panics.h"
#include "util/descriptors.h"
#include "util/safe_lazy.h"

namespace vantelo::native_thread {

namespace {

struct Request {
  const std::function<void()>* fn;
  std::exception_ptr error;
  bool done = false;
};

struct Origin {
  std::mutex lock;
  std::condition_variable wake;      // a request is queued
  std::condition_variable finished;  // a request is done, or the origin is ready
  std::deque<Request*> queue;        // guarded by lock
  bool started = false;              // guarded by lock
  bool ready = false;                // guarded by lock
  bool private_table = false;        // guarded by lock; fixed once ready
};
Origin make_origin() { return {}; }
constinit util::SafeLazyWrapper<Origin, make_origin> ORIGIN;

// Closes every descriptor of the calling thread's (fresh, private) table.
void close_all_descriptors() {
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
  rlimit limit{};
  int highest = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1u << 20) {
    highest = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 0; fd < highest; ++fd) ::close(fd);
}

// Gives the calling thread a descriptor table of its own holding only
// /dev/null at 0, 1 and 2 and a process descriptor of this process; false
// (and the table shared as before) when the kernel refuses.
bool make_private_table() {
  if (::unshare(CLONE_FILES) != 0) return false;
  // The copy holds every file the program had open: closed at once, so that
  // a file the program closes is not kept alive by us.
  close_all_descriptors();
  for (int fd = 0; fd < 3; ++fd) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null != fd) panics::panic("Failed to set up the profiler's descriptor table");
  }
  util::set_program_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U)));
  return true;
}

void origin_main() {
  memory::NoTracking::forever(memory::prevent_tracking());
  Origin& origin = *ORIGIN;
  bool private_table = false;
  try {
    private_table = make_private_table();
  } catch (const std::exception&) {
    // Marked broken by the panic; the threads still need a creator.
  }
  util::set_in_profiler_table(private_table);
  {
    std::lock_guard<std::mutex> g(origin.lock);
    origin.private_table = private_table;
    origin.ready = true;
  }
  origin.finished.notify_all();
  for (;;) {
    Request* request;
    {
      std::unique_lock<std::mutex> g(origin.lock);
      origin.wake.wait(g, [&] { return !origin.queue.empty(); });
      request = origin.queue.front();
      origin.queue.pop_front();
    }
    try {
      (*request->fn)();
    } catch (...) {
      request->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(origin.lock);
      request->done = true;
    }
    origin.finished.notify_all();
  }
}

}  // namespace

void fill_profiler_signal_mask(void* raw) noexcept {
  auto* set = static_cast<sigset_t*>(raw);
  ::sigfillset(set);
  for (int synchronous : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) ::sigdelset(set, synchronous);
}

void start_profiler_files() {
  Origin& origin = *ORIGIN;
  {
    std::lock_guard<std::mutex> g(origin.lock);
    if (origin.started) return;
    origin.started = true;
  }
  // Started like any profiler thread (with the signal mask already set), and
  // left running for the life of the process.
  ProfilerThread("vantelo-origin", origin_main);
  std::unique_lock<std::mutex> g(origin.lock);
  origin.finished.wait(g, [&] { return origin.ready; });
}

bool profiler_table_is_private() {
  Origin& origin = *ORIGIN;
  std::lock_guard<std::mutex> g(origin.lock);
  return origin.ready && origin.private_table;
}

void run_in_profiler_table(const std::function<void()>& fn) {
  Origin& origin = *ORIGIN;
  Request request{&fn, nullptr};
  {
    std::unique_lock<std::mutex> g(origin.lock);
    if (util::in_profiler_table() || !origin.ready || !origin.private_table) {
      g.unlock();
      fn();
      return;
    }
    origin.queue.push_back(&request);
  }
  origin.wake.notify_one();
  {
    std::unique_lock<std::mutex> g(origin.lock);
    origin.finished.wait(g, [&] { return request.done; });
  }
  if (request.error) std::rethrow_exception(request.error);
}

void reinitialize_PROFILER_FILES_static() {
  ORIGIN.reinitialize();
  util::set_program_pidfd(-1);
}

}  // namespace vantelo::native_thread
