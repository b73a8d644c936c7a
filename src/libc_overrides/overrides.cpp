// The C library entry points this library replaces for the whole process.
//
// One shape for every allocation entry point: ask the per-thread sampling
// decision (one thread-local read-modify-write), do the real call, and only
// for a sampled call take the guard and report. Releases are reported before
// the memory goes back, so the address cannot be handed out and reported
// again before its removal is queued.
#include <sys/mman.h>

#include <cerrno>

#include "memory/allocation/allocation.h"
#include "memory/api/reporting.h"
#include "memory/thread_state/thread_state.h"

using vantelo::memory::Allocation;
using vantelo::memory::NoTracking;
using vantelo::memory::prevent_tracking;
using vantelo::memory::sampled_size_or_zero;
using vantelo::memory::should_track;
namespace api = vantelo::memory::api;

#define VANTELO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Reports a sampled block. Cold: at most once per MiB allocated per thread.
[[gnu::noinline, gnu::cold]] void report_sampled(const NoTracking& guard, const Allocation& a,
                                                 uint64_t reported) noexcept {
  api::report_add_allocation(guard, a.get_address(), reported);
}

// Reports the release of a block that may have been sampled.
[[gnu::noinline, gnu::cold]] void report_release(void* ptr) noexcept {
  NoTracking guard = prevent_tracking();
  api::report_remove_allocation(guard, reinterpret_cast<uintptr_t>(ptr));
}

// The thread-local test goes first: on untracked threads (most native
// threads, the profiler's own) free then costs no usable-size query at all.
inline bool may_be_reported(void* ptr) noexcept {
  return should_track() && Allocation::wrap(ptr).is_probably_sampled();
}

// The sampled halves, out of line so that each fast path is a tail call into
// the C library. At most one call per MiB allocated per thread gets here.
[[gnu::noinline, gnu::cold]] void* malloc_sampled(size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::malloc_sampled(size);
  report_sampled(guard, a, reported);
  return a.get();
}

[[gnu::noinline, gnu::cold]] void* calloc_sampled(size_t count, size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::calloc_sampled(count, size);
  report_sampled(guard, a, reported);
  return a.get();
}

[[gnu::noinline, gnu::cold]] void* aligned_alloc_sampled(size_t alignment, size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::aligned_alloc_sampled(alignment, size);
  report_sampled(guard, a, reported);
  return a.get();
}

[[gnu::noinline, gnu::cold]] int posix_memalign_sampled(void** out, size_t alignment, size_t size,
                                                        uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  const int rc = vantelo::memory::posix_memalign_sampled(out, alignment, size);
  report_sampled(guard, Allocation::wrap(*out), reported);
  return rc;
}

[[gnu::noinline, gnu::cold]] void* realloc_sampled(void* ptr, size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::realloc_sampled(ptr, size);
  if (a.get() != nullptr) report_sampled(guard, a, reported);
  return a.get();
}

}  // namespace

VANTELO_EXPORT void* malloc(size_t size) {
  const uint64_t reported = sampled_size_or_zero(size);
  if (reported == 0) [[likely]]
    return Allocation::malloc(size).get();
  return malloc_sampled(size, reported);
}

VANTELO_EXPORT void* calloc(size_t count, size_t size) {
  const uint64_t reported = sampled_size_or_zero(vantelo::memory::saturating_mul(count, size));
  if (reported == 0) [[likely]]
    return Allocation::calloc(count, size).get();
  return calloc_sampled(count, size, reported);
}

VANTELO_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  const uint64_t reported = sampled_size_or_zero(size);
  if (reported == 0) [[likely]]
    return Allocation::aligned_alloc(alignment, size).get();
  return aligned_alloc_sampled(alignment, size, reported);
}

VANTELO_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  const uint64_t reported = sampled_size_or_zero(size);
  if (reported == 0) [[likely]]
    return vantelo::memory::real_posix_memalign(out, alignment, size);
  return posix_memalign_sampled(out, alignment, size, reported);
}

VANTELO_EXPORT void free(void* ptr) {
  if (may_be_reported(ptr)) [[unlikely]]
    report_release(ptr);
  Allocation::wrap(ptr).free();
}

// realloc moves memory: a sampled block's record must not stay behind at the
// old address. The old block's removal is reported first; the resized block
// then goes through the sampling decision as a new allocation of its new size.
VANTELO_EXPORT void* realloc(void* ptr, size_t size) {
  if (ptr == nullptr) return malloc(size);
  if (may_be_reported(ptr)) [[unlikely]]
    report_release(ptr);
  const uint64_t reported = sampled_size_or_zero(size);
  if (reported == 0 || size == 0) [[likely]]
    return Allocation::realloc(ptr, size).get();
  return realloc_sampled(ptr, size, reported);
}

VANTELO_EXPORT void* vantelo_mmap_impl(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* result = vantelo::memory::real_mmap(addr, length, prot, flags, fd, offset);
  if (result != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && should_track()) [[unlikely]] {
    const int saved_errno = errno;
    NoTracking guard = prevent_tracking();
    api::report_add_mmap(guard, reinterpret_cast<uintptr_t>(result), length);
    errno = saved_errno;
  }
  return result;
}

VANTELO_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("vantelo_mmap_impl")));
VANTELO_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("vantelo_mmap_impl")));

VANTELO_EXPORT int munmap(void* addr, size_t length) {
  if (should_track()) [[unlikely]] {
    NoTracking guard = prevent_tracking();
    api::report_remove_mmap(guard, reinterpret_cast<uintptr_t>(addr), length);
  }
  return vantelo::memory::real_munmap(addr, length);
}
