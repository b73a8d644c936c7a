/*
 * Obtains blocks from the C library and, for sampled requests, raises the size to at least
 * SAMPLED_MINIMUM_SIZE so that a later free can tell them apart by size alone. With
 * VANTELO_CHECKED, results go through POST, which aborts on a violated condition; without it the
 * conditions are not even evaluated. The rest forwards to the C library's mmap and munmap, and
 * checks at start-up that malloc resolves to glibc's.
 */
#include "memory/allocation/allocation.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"

extern "C" {
void* __mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int __munmap(void* addr, size_t length);
}

namespace vantelo::memory {

namespace {

#ifdef VANTELO_CHECKED
// A broken post-condition means the C library broke its contract: stop.
[[noreturn]] void post_condition_failed(const char* constructor, const char* condition) noexcept {
  std::fprintf(stderr, "Post-condition of %s violated: %s\n", constructor, condition);
  std::abort();
}
#define POST(constructor, cond) \
  if (!(cond)) post_condition_failed(constructor, #cond)
#else
#define POST(constructor, cond) \
  do {                          \
  } while (0)
#endif

// Zero is let through first because the modulo would divide by it; a null block has address 0 and
// passes for every alignment.
[[maybe_unused]] bool is_aligned(const Allocation& a, size_t alignment) noexcept {
  return alignment == 0 || a.get_address() % alignment == 0;
}

}  // namespace

// A null block passes, since a failed request is a legitimate result. The size test comes before
// the writes, so they stay within the block; volatile keeps the compiler from dropping them.
bool Allocation::validate(size_t size, bool sampled) const noexcept {
  if (ptr_ == nullptr) return true;
  if (usable_size() < size) return false;
  if (sampled && !is_probably_sampled()) return false;
  if (size == 0) return true;
  auto* bytes = static_cast<volatile unsigned char*>(ptr_);
  bytes[0] = 55;
  if (size > 1) bytes[size - 1] = 88;
  // Clears both marks again, so a block from calloc is still zeroed when it reaches the caller.
  bytes[0] = 0;
  bytes[size - 1] = 0;
  return true;
}

bool Allocation::is_zeroed(size_t size) const noexcept {
  if (ptr_ == nullptr) return true;
  // From 1024 bytes up only one byte in 64 is read: a 4096-byte block takes 64 reads, a 1023-byte
  // one takes 1023.
  const size_t step = size < 1024 ? 1 : 64;
  const auto* bytes = static_cast<const volatile unsigned char*>(ptr_);
  for (size_t i = 0; i < size; i += step) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

#ifdef VANTELO_CHECKED
Allocation Allocation::malloc(size_t size) noexcept {
  Allocation ret = wrap(__libc_malloc(size));
  POST("malloc", ret.validate(size, false));
  return ret;
}

Allocation Allocation::calloc(size_t count, size_t size) noexcept {
  Allocation ret = wrap(__libc_calloc(count, size));
  // A product that overflows becomes the largest size_t; calloc returns null for it, and both
  // checks accept null.
  [[maybe_unused]] const size_t total = util::saturating_mul(count, size);
  POST("calloc", ret.validate(total, false));
  POST("calloc", ret.is_zeroed(total));
  return ret;
}

Allocation Allocation::aligned_alloc(size_t alignment, size_t size) noexcept {
  Allocation ret = wrap(__libc_memalign(alignment, size));
  POST("aligned_alloc", ret.validate(size, false));
  POST("aligned_alloc", is_aligned(ret, alignment));
  return ret;
}
#endif

Allocation Allocation::malloc_sampled(size_t size) noexcept {
  Allocation ret = wrap(__libc_malloc(std::max(size, SAMPLED_MINIMUM_SIZE)));
  POST("malloc_sampled", ret.validate(size, true));
  return ret;
}

Allocation Allocation::calloc_sampled(size_t count, size_t size) noexcept {
  const size_t total = util::saturating_mul(count, size);
  // A total of 300 bytes from 3 * 100 becomes one zeroed block of 16384. An overflowing product
  // saturates, so it takes the other branch, where the C library sees the original factors and
  // refuses the request.
  Allocation ret =
      wrap(total < SAMPLED_MINIMUM_SIZE ? __libc_calloc(1, SAMPLED_MINIMUM_SIZE) : __libc_calloc(count, size));
  POST("calloc_sampled", ret.validate(total, true));
  POST("calloc_sampled", ret.is_zeroed(total));
  return ret;
}

Allocation Allocation::aligned_alloc_sampled(size_t alignment, size_t size) noexcept {
  Allocation ret = wrap(__libc_memalign(alignment, std::max(size, SAMPLED_MINIMUM_SIZE)));
  POST("aligned_alloc_sampled", ret.validate(size, true));
  POST("aligned_alloc_sampled", is_aligned(ret, alignment));
  return ret;
}

Allocation Allocation::realloc(void* old, size_t size) noexcept {
  // No validate(): touching the block would be fine, but realloc(p, 0) frees.
  return wrap(__libc_realloc(old, size));
}

Allocation Allocation::realloc_sampled(void* old, size_t size) noexcept {
  // Raising the size also covers 0: the C library sees 16384, so this resizes where realloc(p, 0)
  // would free.
  Allocation ret = wrap(__libc_realloc(old, std::max(size, SAMPLED_MINIMUM_SIZE)));
  POST("realloc_sampled", ret.usable_size() >= size && (ret.get() == nullptr || ret.is_probably_sampled()));
  return ret;
}

int real_posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;  // *out untouched, as the C library leaves it
  *out = p;
  return 0;
}

int posix_memalign_sampled(void** out, size_t alignment, size_t size) noexcept {
  return real_posix_memalign(out, alignment, std::max(size, SAMPLED_MINIMUM_SIZE));
}

void* real_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) noexcept {
  return __mmap(addr, length, prot, flags, fd, offset);
}

int real_munmap(void* addr, size_t length) noexcept { return __munmap(addr, length); }

void startup_environment_check() {
  NoTracking guard = prevent_tracking();
  void* next_malloc = dlsym(RTLD_NEXT, "malloc");
  void* libc_malloc = dlsym(RTLD_NEXT, "__libc_malloc");
  // Tested before the comparison, because two failed lookups would compare equal and pass.
  if (next_malloc == nullptr) panics::panic("assertion `left != right` failed: no malloc after this library");
  if (next_malloc != libc_malloc) {
    panics::panic("assertion `left == right` failed: You do not appear to be using glibc's malloc().");
  }
}

}  // namespace vantelo::memory
