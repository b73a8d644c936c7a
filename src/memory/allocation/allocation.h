#pragma once
// Blocks obtained from the C library, and the size-marking that lets `free`
// recognise a possibly reported block without a lookup: every sampled block
// is made at least SAMPLED_MINIMUM_SIZE bytes large, so a block whose usable
// size is smaller was never reported.
//
// Everything here runs inside the allocator entry points: it is noexcept,
// allocates nothing, takes no lock and has no failure path.
#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "vantelo/util/saturating.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace vantelo::memory {

inline constexpr size_t SAMPLED_MINIMUM_SIZE = 16384;

class Allocation {
 public:
  static Allocation wrap(void* p) noexcept { return Allocation(p); }
  void* get() const noexcept { return ptr_; }
  uint64_t get_address() const noexcept { return reinterpret_cast<uintptr_t>(ptr_); }
  size_t usable_size() const noexcept { return ptr_ == nullptr ? 0 : malloc_usable_size(ptr_); }
  // usable_size() >= SAMPLED_MINIMUM_SIZE, read straight from the chunk
  // header that precedes every block of the C library's allocator: the size
  // word at ptr - 8 holds the chunk size (low 3 bits are flags), and the
  // usable size is the chunk size minus 8 (minus 16 for a block of its own
  // mapping, whose chunk size is a whole number of pages, so the test below
  // gives the same answer). This saves the out-of-line malloc_usable_size
  // call on every free of a small block; the checked build verifies the
  // equivalence on every call.
  bool is_probably_sampled() const noexcept {
    if (ptr_ == nullptr) return false;
    const size_t chunk_size = reinterpret_cast<const size_t*>(ptr_)[-1] & ~size_t{7};
    const bool sampled = chunk_size >= SAMPLED_MINIMUM_SIZE + sizeof(size_t);
#ifdef VANTELO_CHECKED
    if (sampled != (usable_size() >= SAMPLED_MINIMUM_SIZE)) __builtin_trap();
#endif
    return sampled;
  }
  void free() const noexcept {
    if (ptr_ != nullptr) __libc_free(ptr_);
  }

  // Real constructors. The checked build verifies their post-conditions out
  // of line; otherwise the unsampled ones inline to the bare C library call.
#ifdef VANTELO_CHECKED
  static Allocation malloc(size_t size) noexcept;
  static Allocation calloc(size_t count, size_t size) noexcept;
  static Allocation aligned_alloc(size_t alignment, size_t size) noexcept;
#else
  static Allocation malloc(size_t size) noexcept { return wrap(__libc_malloc(size)); }
  static Allocation calloc(size_t count, size_t size) noexcept { return wrap(__libc_calloc(count, size)); }
  static Allocation aligned_alloc(size_t alignment, size_t size) noexcept {
    return wrap(__libc_memalign(alignment, size));
  }
#endif
  static Allocation malloc_sampled(size_t size) noexcept;
  static Allocation calloc_sampled(size_t count, size_t size) noexcept;
  static Allocation aligned_alloc_sampled(size_t alignment, size_t size) noexcept;
  static Allocation realloc(void* old, size_t size) noexcept;
  static Allocation realloc_sampled(void* old, size_t size) noexcept;

  // Post-condition checks.
  bool validate(size_t size, bool sampled) const noexcept;
  bool is_zeroed(size_t size) const noexcept;

 private:
  explicit Allocation(void* p) noexcept : ptr_(p) {}
  void* ptr_;
};

// The real posix_memalign once its alignment is known to be valid (the entry
// point rejects the others with EINVAL, as the C library does): ENOMEM for a
// failed request, leaving *out untouched.
int real_posix_memalign(void** out, size_t alignment, size_t size) noexcept;
int posix_memalign_sampled(void** out, size_t alignment, size_t size) noexcept;

// The C library's own mmap/munmap. They are private glibc symbols; kept
// behind these two functions so a raw syscall could replace them.
void* real_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) noexcept;
int real_munmap(void* addr, size_t length) noexcept;

// Start-up check: the next malloc in the symbol search order must be the C
// library's own. Panics with "You do not appear to be using glibc's malloc()."
void startup_environment_check();

}  // namespace vantelo::memory
