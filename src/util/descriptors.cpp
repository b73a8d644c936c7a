#include "util/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace vantelo::util {
namespace {

constexpr int MAX_FLOOR = 512;

// A lock-free set: a fork may happen at any moment on another thread, and the
// child must be able to read the set without taking a lock. A slot holds the
// descriptor plus one, so that the zero-initialised array is empty.
constexpr int KEPT_SLOTS = 4096;
constinit std::atomic<int> KEPT[KEPT_SLOTS];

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

void keep_descriptor(int fd) noexcept {
  if (fd < 0) return;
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
