#include "python/memory_reader.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace vantelo::python {
namespace {

// Built only on failure: the successful path allocates nothing.
util::Error read_error(uintptr_t address, size_t size, const char* cause) {
  char what[64];
  snprintf(what, sizeof what, "cannot read %zu bytes at 0x%lx", size, static_cast<unsigned long>(address));
  return util::Error::of(cause).context(what);
}

// Whether process_vm_readv may read this process: some sandboxes forbid it.
// Decided once, by reading a value of our own.
bool vm_readv_permitted() {
  static const bool permitted = [] {
    const int probe = 1;
    int copy = 0;
    iovec local{&copy, sizeof copy};
    iovec remote{const_cast<int*>(&probe), sizeof probe};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof probe) && copy == 1;
  }();
  return permitted;
}

}  // namespace

util::Result<MemoryReader> MemoryReader::open() {
  if (vm_readv_permitted()) return MemoryReader(::getpid(), -1);
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return util::Error::of(std::strerror(errno)).context("cannot open /proc/self/mem");
  }
  return MemoryReader(::getpid(), fd);
}

MemoryReader& MemoryReader::operator=(MemoryReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

MemoryReader::~MemoryReader() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status MemoryReader::read_exact(uintptr_t address, void* out, size_t size) const {
  // pread takes a signed position; the upper half of the address space
  // (kernel addresses) is not addressable either way.
  if (address > static_cast<uintptr_t>(std::numeric_limits<off_t>::max()) - size) {
    return read_error(address, size, "address out of range");
  }
  if (fd_ < 0) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (n < 0) return read_error(address, size, std::strerror(errno));
    // A transfer that stops early ran into the end of a mapping.
    if (static_cast<size_t>(n) != size) return read_error(address, size, "short read");
    return util::ok_status();
  }
  auto* dst = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, dst + done, size - done, static_cast<off_t>(address + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(address, size, std::strerror(errno));
    }
    // A read that stops early ran into the end of a mapping: the rest of the
    // value is unreadable, so the value as a whole is.
    if (n == 0) return read_error(address, size, "short read");
    done += static_cast<size_t>(n);
  }
  return util::ok_status();
}

void MemoryReader::read_each(const Span* spans, size_t count, bool* ok) const {
  const auto in_range = [](const Span& span) {
    return span.address <= static_cast<uintptr_t>(std::numeric_limits<off_t>::max()) - span.size;
  };
  if (fd_ >= 0) {
    for (size_t i = 0; i < count; ++i)
      ok[i] = static_cast<bool>(read_exact(spans[i].address, spans[i].out, spans[i].size));
    return;
  }
  // Small batches keep the vectors on the stack: this runs inside sampled
  // allocations, on whatever stack the program allocates from.
  constexpr size_t BATCH = 32;
  iovec local[BATCH], remote[BATCH];
  size_t i = 0;
  while (i < count) {
    size_t n = 0;
    while (n < BATCH && i + n < count && in_range(spans[i + n])) {
      local[n] = {spans[i + n].out, spans[i + n].size};
      remote[n] = {reinterpret_cast<void*>(spans[i + n].address), spans[i + n].size};
      ++n;
    }
    if (n == 0) {
      ok[i++] = false;
      continue;
    }
    const ssize_t got = ::process_vm_readv(pid_, local, n, remote, n, 0);
    if (got < 0 && errno != EFAULT) {
      // Not a bad address but a refusal: nothing more will be read.
      for (; i < count; ++i) ok[i] = false;
      return;
    }
    // The kernel stops at the first span it cannot read (failing with
    // EFAULT when that is the first): the spans before it are whole, that
    // one counts as unread, and the next batch starts after it.
    size_t left = got < 0 ? 0 : static_cast<size_t>(got);
    size_t whole = 0;
    while (whole < n && left >= local[whole].iov_len) left -= local[whole++].iov_len;
    for (size_t k = 0; k < whole; ++k) ok[i + k] = true;
    i += whole;
    if (whole < n) ok[i++] = false;
  }
}

util::Result<int32_t> MemoryReader::read_i32(uintptr_t address) const {
  int32_t value;
  if (auto st = read_exact(address, &value, sizeof value); !st) return st.error();
  return value;
}

util::Result<uint64_t> MemoryReader::read_u64(uintptr_t address) const {
  uint64_t value;
  if (auto st = read_exact(address, &value, sizeof value); !st) return st.error();
  return value;
}

}  // namespace vantelo::python
