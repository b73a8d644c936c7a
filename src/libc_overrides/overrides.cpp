// The C library entry points this library replaces for the whole process.
//
// One shape for every allocation entry point: ask the per-thread sampling
// decision (one thread-local read-modify-write), do the real call, and only
// for a sampled call take the guard and report. Releases are reported before
// the memory goes back, so the address cannot be handed out and reported
// again before its removal is queued.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "exports/exported_symbols.h"
#include "memory/allocation/allocation.h"
#include "memory/thread_state/thread_state.h"
#include "state_thread/reporting.h"

using vantelo::memory::Allocation;
using vantelo::memory::NoTracking;
using vantelo::memory::prevent_tracking;
using vantelo::memory::sampled_size_or_zero;
using vantelo::memory::should_track;
namespace api = vantelo::state_thread;

namespace {

using vantelo::memory::restore_unsampled_allocated_bytes;
using vantelo::memory::SAMPLING_THRESHOLD;

// errno as the C library's own call left it: the profiler's work between
// that call and the return (locks, queue pushes, its own allocations) must
// not change what the caller sees.
class KeepErrno {
 public:
  KeepErrno() noexcept : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

// The unsampled byte count the thread had before a sampling decision that
// reported `reported` for a request of `size` bytes.
inline uint32_t unsampled_before(uint64_t size, uint64_t reported) noexcept {
  const uint64_t before = reported - size;
  return static_cast<uint32_t>(before < SAMPLING_THRESHOLD ? before : SAMPLING_THRESHOLD - 1);
}

// Reports a sampled block, or, when the real allocation failed, records
// nothing and gives the thread its unsampled bytes back: only blocks that
// exist are ever reported. Cold: at most once per MiB allocated per thread.
[[gnu::noinline, gnu::cold]] void report_sampled(const NoTracking& guard, const Allocation& a, uint64_t size,
                                                 uint64_t reported) noexcept {
  if (a.get() == nullptr) {
    restore_unsampled_allocated_bytes(unsampled_before(size, reported));
    return;
  }
  KeepErrno keep;
  api::report_add_allocation(guard, a.get_address(), reported);
}

// Reports the release of a block that may have been sampled.
[[gnu::noinline, gnu::cold]] void report_release(void* ptr) noexcept {
  KeepErrno keep;
  NoTracking guard = prevent_tracking();
  api::report_remove_allocation(guard, reinterpret_cast<uintptr_t>(ptr));
}

// The thread-local test goes first: on untracked threads (most native
// threads, the profiler's own) free then costs no usable-size query at all.
inline bool may_be_reported(void* ptr) noexcept {
  return should_track() && Allocation::wrap(ptr).is_probably_sampled();
}

// The C library's page size (kept by the dynamic loader; nothing is
// allocated or locked to read it).
inline size_t page_size() noexcept { return static_cast<size_t>(::getpagesize()); }

// The alignments the C library's posix_memalign accepts: a power of two
// multiple of sizeof(void*). Anything else is EINVAL, before any work.
inline bool valid_posix_memalign_alignment(size_t alignment) noexcept {
  return alignment != 0 && alignment % sizeof(void*) == 0 && (alignment & (alignment - 1)) == 0;
}

// The sampled halves, out of line so that each fast path is a tail call into
// the C library. At most one call per MiB allocated per thread gets here.
[[gnu::noinline, gnu::cold]] void* malloc_sampled(size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::malloc_sampled(size);
  report_sampled(guard, a, size, reported);
  return a.get();
}

[[gnu::noinline, gnu::cold]] void* calloc_sampled(size_t count, size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::calloc_sampled(count, size);
  report_sampled(guard, a, count * size, reported);
  return a.get();
}

[[gnu::noinline, gnu::cold]] void* aligned_alloc_sampled(size_t alignment, size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::aligned_alloc_sampled(alignment, size);
  report_sampled(guard, a, size, reported);
  return a.get();
}

[[gnu::noinline, gnu::cold]] int posix_memalign_sampled(void** out, size_t alignment, size_t size,
                                                        uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  void* block = nullptr;
  const int rc = vantelo::memory::posix_memalign_sampled(&block, alignment, size);
  report_sampled(guard, Allocation::wrap(block), size, reported);
  if (rc == 0) *out = block;
  return rc;
}

[[gnu::noinline, gnu::cold]] void* realloc_sampled(void* ptr, size_t size, uint64_t reported) noexcept {
  NoTracking guard = prevent_tracking();
  Allocation a = Allocation::realloc_sampled(ptr, size);
  report_sampled(guard, a, size, reported);
  return a.get();
}

// realloc of a block that may have been reported. Its record is taken out
// before the C library's realloc, which may free the block and let another
// thread be handed (and report) the same address before this one returns;
// if the resize fails, the block and so its record stay. The C library then
// resizes as it would (in place, or by remapping a block of its own mapping,
// rather than copying), and the result goes through the sampling decision as
// a new allocation of its new size.
[[gnu::noinline, gnu::cold]] void* realloc_reported(void* ptr, size_t size) noexcept {
  const uint64_t reported = sampled_size_or_zero(size);
  NoTracking guard = prevent_tracking();
  {
    KeepErrno keep;
    api::report_realloc_start(guard, reinterpret_cast<uintptr_t>(ptr));
  }
  Allocation resized = reported != 0 ? Allocation::realloc_sampled(ptr, size) : Allocation::realloc(ptr, size);
  if (resized.get() == nullptr) {
    KeepErrno keep;
    api::report_realloc_failed(guard);
  }
  if (reported != 0) report_sampled(guard, resized, size, reported);
  return resized.get();
}

}  // namespace

VANTELO_EXPORT void* malloc(size_t size) {
  const uint64_t reported = sampled_size_or_zero(size);
  if (reported == 0) [[likely]]
    return Allocation::malloc(size).get();
  return malloc_sampled(size, reported);
}

VANTELO_EXPORT void* calloc(size_t count, size_t size) {
  size_t total;
  // An overflowing product fails in the C library: no block, so no sampling
  // decision either.
  if (__builtin_mul_overflow(count, size, &total)) [[unlikely]]
    return Allocation::calloc(count, size).get();
  const uint64_t reported = sampled_size_or_zero(total);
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
  if (!valid_posix_memalign_alignment(alignment)) [[unlikely]]
    return EINVAL;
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
// old address. A block that may have been reported has its record taken out
// first (see realloc_reported). Either way the C library resizes the block,
// and the result goes through the sampling decision as a new allocation of
// its new size.
VANTELO_EXPORT void* realloc(void* ptr, size_t size) {
  if (ptr == nullptr) return malloc(size);
  if (may_be_reported(ptr)) [[unlikely]] {
    // realloc(p, 0) frees p.
    if (size == 0) {
      report_release(ptr);
      return Allocation::realloc(ptr, 0).get();
    }
    return realloc_reported(ptr, size);
  }
  const uint64_t reported = sampled_size_or_zero(size);
  if (reported == 0) [[likely]]
    return Allocation::realloc(ptr, size).get();
  return realloc_sampled(ptr, size, reported);
}

// The C library's own reallocarray, memalign, valloc and pvalloc call its
// internal allocator directly, past the entry points above: a sampled block
// resized or freed through reallocarray would leave its record behind at the
// old address, and blocks from the others would never be sampled. Each is
// its sibling here, with the C library's own argument handling.
VANTELO_EXPORT void* reallocarray(void* ptr, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) [[unlikely]] {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(ptr, total);
}

// memalign accepts any alignment (the C library rounds it up to a power of
// two), as the C library's aligned_alloc underneath ours does.
VANTELO_EXPORT void* memalign(size_t alignment, size_t size) { return aligned_alloc(alignment, size); }

VANTELO_EXPORT void* valloc(size_t size) { return aligned_alloc(page_size(), size); }

// A whole number of pages; a size too close to the top to be rounded up
// fails as the C library's does.
VANTELO_EXPORT void* pvalloc(size_t size) {
  const size_t page = page_size();
  if (size > SIZE_MAX - 2 * page) [[unlikely]] {
    errno = ENOMEM;
    return nullptr;
  }
  return aligned_alloc(page, (size + page - 1) & ~(page - 1));
}

VANTELO_EXPORT void* vantelo_mmap_impl(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* result = vantelo::memory::real_mmap(addr, length, prot, flags, fd, offset);
  if (result != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && should_track()) [[unlikely]] {
    KeepErrno keep;
    NoTracking guard = prevent_tracking();
    api::report_add_mmap(guard, reinterpret_cast<uintptr_t>(result), length);
  }
  return result;
}

VANTELO_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("vantelo_mmap_impl")));
VANTELO_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("vantelo_mmap_impl")));

// The release is reported first. A successful munmap leaves errno alone, so
// the report must too.
VANTELO_EXPORT int munmap(void* addr, size_t length) {
  if (should_track()) [[unlikely]] {
    KeepErrno keep;
    NoTracking guard = prevent_tracking();
    api::report_remove_mmap(guard, reinterpret_cast<uintptr_t>(addr), length);
  }
  return vantelo::memory::real_munmap(addr, length);
}
