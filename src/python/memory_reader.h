#pragma once
// MemoryReader: reads small values at arbitrary addresses of this process
// without ever faulting, by going through the kernel ("/proc/self/mem")
// instead of dereferencing. The sampler uses it to read another thread's
// current bytecode offset, whose frame may be freed, or its memory unmapped,
// while the read is in flight; such a read returns an error or a stale
// value, never a crash.
//
// A reader is owned by one thread at a time (it is movable, not copyable).
// Each read is one pread(2), so there is no shared file position.
//
// After fork: the kernel binds the descriptor to the address space of the
// process that opened it, so a reader inherited by a forked child keeps
// reading the PARENT's memory. A child must open its own reader; the
// descriptor is O_CLOEXEC so that at least an exec'd program does not keep it.
//
// Addresses at or above 2^63 cannot be expressed as a file position and
// always give an error; user-space addresses on x86-64 are far below that.
#include <cstdint>

#include "util/result.h"

namespace vantelo::python {

class MemoryReader {
 public:
  // Opens "/proc/self/mem" read-only.
  static util::Result<MemoryReader> open();

  MemoryReader(MemoryReader&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MemoryReader& operator=(MemoryReader&& other) noexcept;
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;
  ~MemoryReader();

  // Exactly 4 bytes at `address`, in the machine's byte order. An unmapped
  // address or a read cut short by the end of a mapping is an error.
  util::Result<int32_t> read_i32(uintptr_t address) const;
  // Exactly 8 bytes at `address` (a pointer-sized field, such as a 3.11
  // frame's instruction pointer).
  util::Result<uint64_t> read_u64(uintptr_t address) const;

 private:
  explicit MemoryReader(int fd) : fd_(fd) {}
  util::Status read_exact(uintptr_t address, void* out, size_t size) const;

  int fd_ = -1;
};

}  // namespace vantelo::python
