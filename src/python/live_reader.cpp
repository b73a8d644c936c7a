/*
 * Each read is a pread on a descriptor for /proc/self/mem, so the kernel checks the address and a
 * bad one comes back as a failed call, not a signal. The object owns that descriptor: a move
 * leaves -1 behind, which the destructor skips, so it is closed once.
 */
#include "python/live_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vantelo::python {

std::optional<LiveReader> LiveReader::open() {
  const int saved = errno;
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  errno = saved;
  if (fd < 0) return std::nullopt;
  return LiveReader(fd);
}

LiveReader::LiveReader(LiveReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LiveReader::~LiveReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int32_t> LiveReader::read_i32(uintptr_t address) const {
  // Addresses above the signed range are not user space on x86-64.
  if (address > static_cast<uintptr_t>(INT64_MAX)) return std::nullopt;
  int32_t value = 0;
  // Saved and restored so that a failed read leaves the calling thread's errno unchanged.
  const int saved = errno;
  const ssize_t n = ::pread(fd_, &value, sizeof value, static_cast<off_t>(address));
  errno = saved;
  if (n != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

}  // namespace vantelo::python
