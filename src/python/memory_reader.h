#pragma once
// MemoryReader: reads small values at arbitrary addresses of this process
// without ever faulting, by going through the kernel (process_vm_readv, or
// "/proc/self/mem" where that call is not permitted) instead of
// dereferencing. The sampler uses it to read another thread's
// current bytecode offset, whose frame may be freed, or its memory unmapped,
// while the read is in flight; such a read returns an error or a stale
// value, never a crash.
//
// A reader is owned by one thread at a time (it is movable, not copyable).
// Opening one is cheap and normally opens no descriptor: readers are opened
// per sample, inside programs whose own descriptor numbers must not be
// disturbed (see util/descriptors.h).
//
// After fork: a reader is bound to the process that opened it (its process
// id, or the descriptor's address space), so a reader inherited by a forked
// child keeps reading the PARENT's memory. A child must open its own reader.
//
// Addresses at or above 2^63 always give an error; user-space addresses on
// x86-64 are far below that.
#include <sys/types.h>

#include <cstdint>

#include "vantelo/util/result.h"

namespace vantelo::python {

class MemoryReader {
 public:
  // A reader of this process.
  static util::Result<MemoryReader> open();

  MemoryReader(MemoryReader&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }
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

  // A range to read and where its bytes go.
  struct Span {
    uintptr_t address;
    size_t size;
    void* out;
  };
  // Reads each span, ok[i] telling whether span i was read whole (its bytes
  // are unspecified otherwise). A span that cannot be read costs only
  // itself. Spans go to the kernel in batches, one call for many of them:
  // the sampler reads every frame of a stack this way.
  void read_each(const Span* spans, size_t count, bool* ok) const;

 private:
  MemoryReader(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  util::Status read_exact(uintptr_t address, void* out, size_t size) const;

  pid_t pid_ = 0;
  int fd_ = -1;  // "/proc/self/mem" when process_vm_readv is not permitted
};

}  // namespace vantelo::python
