// The allocator entry points, linked into this test binary so that they
// replace malloc and friends here as they do in a profiled process. What they
// report goes to the fake state thread below, which keeps the live records
// and, to catch entry points that let the profiler's work leak into errno,
// clobbers errno on every report.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory/allocation/allocation.h"

// The rows make requests that must fail (sizes beyond any memory, products
// that overflow) and keep using a block after a realloc that failed: what
// the compiler warns about is here on purpose.
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="
#include "memory/thread_state/thread_state.h"
#include "state_thread/reporting.h"

namespace vantelo::memory {

namespace {

struct FakeStateThread {
  std::mutex lock;
  std::map<uint64_t, uint64_t> live;  // address -> reported size
  // What each thread's last realloc of a recorded block took out.
  std::map<std::thread::id, std::pair<uint64_t, uint64_t>> taken;
  uint64_t adds = 0;
  uint64_t removes = 0;
  uint64_t add_at_null = 0;

  void clear() {
    std::lock_guard<std::mutex> g(lock);
    live.clear();
    taken.clear();
    adds = removes = add_at_null = 0;
  }
  bool holds(const void* p) {
    std::lock_guard<std::mutex> g(lock);
    return live.count(reinterpret_cast<uintptr_t>(p)) != 0;
  }
};
FakeStateThread FAKE;

constexpr int CLOBBERED_ERRNO = 9999;

}  // namespace

}  // namespace vantelo::memory

// The state thread's entry points, faked.
namespace vantelo::state_thread {
using memory::CLOBBERED_ERRNO;
using memory::FAKE;
using memory::NoTracking;
void report_add_allocation(const NoTracking&, uint64_t address, uint64_t size) noexcept {
  {
    std::lock_guard<std::mutex> g(FAKE.lock);
    ++FAKE.adds;
    if (address == 0) ++FAKE.add_at_null;
    FAKE.live[address] = size;
  }
  errno = CLOBBERED_ERRNO;
}
void report_remove_allocation(const NoTracking&, uint64_t address) noexcept {
  {
    std::lock_guard<std::mutex> g(FAKE.lock);
    ++FAKE.removes;
    FAKE.live.erase(address);
  }
  errno = CLOBBERED_ERRNO;
}
// As the state thread does: the record is set aside for the thread, and put
// back only if its resize fails.
void report_realloc_start(const NoTracking&, uint64_t address) noexcept {
  {
    std::lock_guard<std::mutex> g(FAKE.lock);
    ++FAKE.removes;
    FAKE.taken.erase(std::this_thread::get_id());
    if (auto it = FAKE.live.find(address); it != FAKE.live.end()) {
      FAKE.taken[std::this_thread::get_id()] = *it;
      FAKE.live.erase(it);
    }
  }
  errno = CLOBBERED_ERRNO;
}
void report_realloc_failed(const NoTracking&) noexcept {
  {
    std::lock_guard<std::mutex> g(FAKE.lock);
    if (auto it = FAKE.taken.find(std::this_thread::get_id()); it != FAKE.taken.end()) {
      FAKE.live.insert(it->second);
      FAKE.taken.erase(it);
    }
  }
  errno = CLOBBERED_ERRNO;
}
void report_add_mmap(const NoTracking&, uint64_t, uint64_t) noexcept { errno = CLOBBERED_ERRNO; }
void report_remove_mmap(const NoTracking&, uint64_t, uint64_t) noexcept { errno = CLOBBERED_ERRNO; }
}  // namespace vantelo::state_thread

namespace vantelo::memory {

namespace {

constexpr size_t HUGE_SIZE = size_t(1) << 62;  // always fails

// Runs `body` on a fresh thread tracked from `start` unsampled bytes.
template <class F>
void on_tracked_thread(uint32_t start, F body) {
  std::thread t([&] {
    enable_tracking_on_thread_start_at(start);
    body();
    reinitialize_THREAD_STATE();
  });
  t.join();
}

// So close to the threshold that the next non-empty allocation is sampled.
constexpr uint32_t ABOUT_TO_SAMPLE = SAMPLING_THRESHOLD - 1;

TEST(AllocatorEdgeRows, EmptyAndNullRequests) {
  FAKE.clear();
  on_tracked_thread(1000, [] {
    void* p = malloc(0);
    ASSERT_NE(p, nullptr);  // the C library's minimal block
    free(p);
    free(nullptr);
    EXPECT_EQ(THREAD_STATE, ThreadState::tracking(1000));
    void* q = realloc(nullptr, 0);
    free(q);
  });
  EXPECT_EQ(FAKE.adds, 0u);
  EXPECT_EQ(FAKE.removes, 0u);
}

// A request that fails produces no record, and the thread keeps the count it
// had: the failure never happened as far as sampling goes.
TEST(AllocatorEdgeRows, FailedSampledAllocationsRecordNothingAndKeepTheCount) {
  struct Case {
    const char* name;
    bool (*call)();  // true when the call failed as expected
  } cases[] = {
      {"malloc", [] { return malloc(HUGE_SIZE) == nullptr && errno == ENOMEM; }},
      {"calloc", [] { return calloc(HUGE_SIZE / 8, 8) == nullptr && errno == ENOMEM; }},
      {"calloc overflow", [] { return calloc(SIZE_MAX / 2, 3) == nullptr && errno == ENOMEM; }},
      {"aligned_alloc", [] { return aligned_alloc(64, HUGE_SIZE) == nullptr && errno == ENOMEM; }},
      {"posix_memalign",
       [] {
         void* out = &FAKE;
         return posix_memalign(&out, 64, HUGE_SIZE) == ENOMEM && out == &FAKE;
       }},
      // The blocks come straight from the C library, so that making them
      // does not move the count.
      {"realloc of a small block",
       [] {
         void* p = __libc_malloc(100);
         const bool failed = realloc(p, HUGE_SIZE) == nullptr && errno == ENOMEM;
         __libc_free(p);
         return failed;
       }},
      {"realloc of a block that may have been sampled",
       [] {
         void* p = __libc_malloc(2 * SAMPLED_MINIMUM_SIZE);
         const bool failed = realloc(p, HUGE_SIZE) == nullptr && errno == ENOMEM;
         __libc_free(p);
         return failed;
       }},
  };
  for (const auto& c : cases) {
    for (uint32_t start : {0u, 12345u, ABOUT_TO_SAMPLE}) {
      FAKE.clear();
      on_tracked_thread(start, [&] {
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(THREAD_STATE, ThreadState::tracking(start)) << c.name << " from " << start;
      });
      EXPECT_EQ(FAKE.adds, 0u) << c.name;
      EXPECT_EQ(FAKE.add_at_null, 0u) << c.name;
    }
  }
}

TEST(AllocatorEdgeRows, SampledBlocksAreRecordedUntilFreedOnAnyTrackedThread) {
  FAKE.clear();
  void* blocks[7] = {};
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] {
    blocks[0] = malloc(10);
    EXPECT_EQ(THREAD_STATE, ThreadState::tracking(0));
  });
  // Each entry point on a thread about to sample.
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { blocks[1] = calloc(10, 10); });
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { blocks[2] = aligned_alloc(256, 100); });
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { ASSERT_EQ(posix_memalign(&blocks[3], 64, 100), 0); });
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { blocks[4] = memalign(128, 100); });
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { blocks[5] = valloc(100); });
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { blocks[6] = pvalloc(100); });
  for (void* b : blocks) {
    ASSERT_NE(b, nullptr);
    EXPECT_GE(malloc_usable_size(b), SAMPLED_MINIMUM_SIZE);
    EXPECT_TRUE(FAKE.holds(b));
  }
  {
    std::lock_guard<std::mutex> g(FAKE.lock);
    EXPECT_EQ(FAKE.live[reinterpret_cast<uintptr_t>(blocks[0])], SAMPLING_THRESHOLD - 1 + 10);
  }
  // Freed on another tracked thread: the record goes.
  on_tracked_thread(0, [&] {
    for (void* b : blocks) free(b);
  });
  EXPECT_TRUE(FAKE.live.empty());
}

// reallocarray moves a sampled block like realloc: the record follows it,
// and none is left at the old address; a zero size frees it.
TEST(AllocatorEdgeRows, ReallocarrayMovesOrDropsTheRecordOfASampledBlock) {
  FAKE.clear();
  void* block = nullptr;
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { block = reallocarray(nullptr, 10, 10); });
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(FAKE.holds(block));
  void* moved = nullptr;
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { moved = reallocarray(block, 1 << 10, 1 << 10); });
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(FAKE.holds(moved));
  if (moved != block) {
    EXPECT_FALSE(FAKE.holds(block));
  }
  on_tracked_thread(0, [&] { EXPECT_EQ(reallocarray(moved, 0, 8), nullptr); });
  EXPECT_TRUE(FAKE.live.empty());
}

// A sampled block is at least SAMPLED_MINIMUM_SIZE long; a small sampled
// calloc is zero throughout, as the C library's own calloc leaves it, also in
// a block that comes back dirty.
TEST(AllocatorEdgeRows, ASmallSampledCallocIsZeroInADirtyBlock) {
  FAKE.clear();
  void* dirty = nullptr;
  unsigned char* block = nullptr;
  on_tracked_thread(0, [&] {
    // In one thread, so that the block comes back from the same arena.
    dirty = malloc(SAMPLED_MINIMUM_SIZE);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xab, SAMPLED_MINIMUM_SIZE);
    free(dirty);
    reinitialize_THREAD_STATE();
    enable_tracking_on_thread_start_at(ABOUT_TO_SAMPLE);
    block = static_cast<unsigned char*>(calloc(30, 33));
  });
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(FAKE.holds(block));
  EXPECT_EQ(block, dirty) << "the C library did not reuse the dirty block; the check below proves less";
  for (size_t i = 0; i < SAMPLED_MINIMUM_SIZE; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
  on_tracked_thread(0, [&] { free(block); });
}

TEST(AllocatorEdgeRows, FreeOnAnUntrackedThreadReportsNothing) {
  FAKE.clear();
  void* p = nullptr;
  on_tracked_thread(ABOUT_TO_SAMPLE, [&] { p = malloc(10); });
  ASSERT_TRUE(FAKE.holds(p));
  free(p);  // this thread is not tracked
  EXPECT_EQ(FAKE.removes, 0u);
}

TEST(AllocatorRealloc, AFailedReallocKeepsTheBlockAndItsRecord) {
  FAKE.clear();
  on_tracked_thread(ABOUT_TO_SAMPLE, [] {
    char* p = static_cast<char*>(malloc(64));
    ASSERT_TRUE(FAKE.holds(p));
    std::memcpy(p, "kept", 5);
    errno = 0;
    EXPECT_EQ(realloc(p, HUGE_SIZE), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(FAKE.holds(p));
    EXPECT_STREQ(p, "kept");
    // A successful move: the old record goes, the contents come along.
    char* q = static_cast<char*>(realloc(p, 3 << 20));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "kept");
    EXPECT_FALSE(q != p && FAKE.holds(p));
    EXPECT_TRUE(FAKE.holds(q));  // 3 MiB is always sampled
    // realloc(q, 0) frees q.
    EXPECT_EQ(realloc(q, 0), nullptr);
    EXPECT_FALSE(FAKE.holds(q));
  });
  EXPECT_TRUE(FAKE.live.empty());
}

TEST(AllocatorThreads, ThreadsExitingWhileOthersAllocateLeaveNoStaleRecord) {
  FAKE.clear();
  std::atomic<bool> stop{false};
  // Long-lived allocators, while short-lived threads come and go.
  std::vector<std::thread> steady;
  for (int i = 0; i < 2; ++i) {
    steady.emplace_back([&] {
      enable_tracking_on_thread_start();
      while (!stop.load()) {
        void* p = malloc(40000);
        void* q = realloc(p, 80000);
        free(q);
      }
      reinitialize_THREAD_STATE();
    });
  }
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> brief;
    for (int i = 0; i < 8; ++i) {
      brief.emplace_back([] {
        enable_tracking_on_thread_start();
        {
          // The vector's own buffer is tracked too: gone before tracking ends.
          std::vector<void*> held;
          for (int k = 0; k < 64; ++k) held.push_back(calloc(1, 20000));
          for (void* p : held) free(p);
        }
        reinitialize_THREAD_STATE();
      });
    }
    for (auto& t : brief) t.join();
  }
  stop = true;
  for (auto& t : steady) t.join();
  EXPECT_GT(FAKE.adds, 100u);
  EXPECT_TRUE(FAKE.live.empty()) << FAKE.live.size() << " stale records";
}

// errno after each entry point is what the C library's own function leaves,
// and argument errors are the C library's: each row calls ours and the C
// library's (the next definition after this binary) with the same arguments.
TEST(AllocatorErrno, EveryEntryPointLeavesWhatTheCLibraryLeaves) {
  using PosixMemalign = int (*)(void**, size_t, size_t);
  using AlignedAlloc = void* (*)(size_t, size_t);
  auto libc_posix_memalign = reinterpret_cast<PosixMemalign>(dlsym(RTLD_NEXT, "posix_memalign"));
  auto libc_aligned_alloc = reinterpret_cast<AlignedAlloc>(dlsym(RTLD_NEXT, "aligned_alloc"));
  auto libc_memalign = reinterpret_cast<AlignedAlloc>(dlsym(RTLD_NEXT, "memalign"));
  auto libc_malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_NEXT, "malloc"));
  auto libc_calloc = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(RTLD_NEXT, "calloc"));
  auto libc_realloc = reinterpret_cast<void* (*)(void*, size_t)>(dlsym(RTLD_NEXT, "realloc"));
  auto libc_free = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "free"));
  using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
  auto libc_mmap = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
  auto libc_munmap = reinterpret_cast<int (*)(void*, size_t)>(dlsym(RTLD_NEXT, "munmap"));
  auto libc_valloc = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_NEXT, "valloc"));
  auto libc_pvalloc = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_NEXT, "pvalloc"));
  using Reallocarray = void* (*)(void*, size_t, size_t);
  auto libc_reallocarray = reinterpret_cast<Reallocarray>(dlsym(RTLD_NEXT, "reallocarray"));
  ASSERT_TRUE(libc_posix_memalign && libc_aligned_alloc && libc_memalign && libc_malloc && libc_calloc &&
              libc_realloc && libc_free && libc_mmap && libc_munmap && libc_valloc && libc_pvalloc &&
              libc_reallocarray);

  // What a call did: failed or not, its return code, errno afterwards.
  struct Outcome {
    bool null;
    int rc;
    int error;
    bool operator==(const Outcome&) const = default;
  };
  struct Row {
    std::string name;
    // Calls ours (libc == false) or the C library's; frees what it got.
    std::function<Outcome(bool libc)> call;
  };
  auto outcome_of = [](void* p, int rc = 0) {
    Outcome o{p == nullptr, rc, errno};
    return o;
  };
  const size_t alignments[] = {0, 1, 3, 4, 8, 24, 48, 64, 4096, size_t(1) << 63, SIZE_MAX};
  std::vector<Row> rows;
  for (size_t a : alignments) {
    for (size_t size : {size_t(0), size_t(100), HUGE_SIZE}) {
      const std::string suffix = "(" + std::to_string(a) + ", " + std::to_string(size) + ")";
      rows.push_back({"posix_memalign" + suffix, [=](bool libc) {
                        void* out = nullptr;
                        const int rc = libc ? libc_posix_memalign(&out, a, size) : posix_memalign(&out, a, size);
                        Outcome o{out == nullptr, rc, errno};
                        if (rc == 0) free(out);
                        return o;
                      }});
      rows.push_back({"aligned_alloc" + suffix, [=](bool libc) {
                        void* p = libc ? libc_aligned_alloc(a, size) : aligned_alloc(a, size);
                        Outcome o = outcome_of(p);
                        free(p);
                        return o;
                      }});
      rows.push_back({"memalign" + suffix, [=](bool libc) {
                        void* p = libc ? libc_memalign(a, size) : memalign(a, size);
                        Outcome o = outcome_of(p);
                        free(p);
                        return o;
                      }});
    }
  }
  for (size_t size : {size_t(0), size_t(100), size_t(5) << 20, HUGE_SIZE}) {
    rows.push_back({"malloc(" + std::to_string(size) + ")", [=](bool libc) {
                      void* p = libc ? libc_malloc(size) : malloc(size);
                      Outcome o = outcome_of(p);
                      free(p);
                      return o;
                    }});
    for (size_t page_size : {size, SIZE_MAX - 4096}) {
      rows.push_back({"valloc(" + std::to_string(page_size) + ")", [=](bool libc) {
                        void* p = libc ? libc_valloc(page_size) : valloc(page_size);
                        Outcome o = outcome_of(p);
                        free(p);
                        return o;
                      }});
      rows.push_back({"pvalloc(" + std::to_string(page_size) + ")", [=](bool libc) {
                        void* p = libc ? libc_pvalloc(page_size) : pvalloc(page_size);
                        Outcome o = outcome_of(p);
                        free(p);
                        return o;
                      }});
    }
    for (size_t count : {size_t(1), size_t(3), SIZE_MAX / 2}) {
      rows.push_back({"reallocarray(p, " + std::to_string(count) + ", " + std::to_string(size) + ")", [=](bool libc) {
                        void* p = malloc(SAMPLED_MINIMUM_SIZE * 2);
                        errno = 4242;
                        void* q = libc ? libc_reallocarray(p, count, size) : reallocarray(p, count, size);
                        Outcome o = outcome_of(q);
                        free(q == nullptr && size != 0 ? p : q);
                        return o;
                      }});
    }
    rows.push_back({"realloc(p, " + std::to_string(size) + ")", [=](bool libc) {
                      // A block large enough to count as possibly sampled.
                      void* p = malloc(SAMPLED_MINIMUM_SIZE * 2);
                      errno = 4242;
                      void* q = libc ? libc_realloc(p, size) : realloc(p, size);
                      Outcome o = outcome_of(q);
                      free(q == nullptr && size != 0 ? p : q);
                      return o;
                    }});
  }
  for (auto [count, size] : {std::pair<size_t, size_t>{10, 10}, {SIZE_MAX / 2, 3}, {HUGE_SIZE / 8, 8}}) {
    rows.push_back({"calloc(" + std::to_string(count) + ", " + std::to_string(size) + ")", [=](bool libc) {
                      void* p = libc ? libc_calloc(count, size) : calloc(count, size);
                      Outcome o = outcome_of(p);
                      free(p);
                      return o;
                    }});
  }
  rows.push_back({"free", [=](bool libc) {
                    void* p = malloc(SAMPLED_MINIMUM_SIZE * 2);
                    errno = 4242;
                    libc ? libc_free(p) : free(p);
                    return Outcome{false, 0, errno};
                  }});
  rows.push_back({"mmap, munmap", [=](bool libc) {
                    errno = 4242;
                    void* p =
                        libc ? libc_mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    const int after_mmap = errno;
                    errno = 4242;
                    const int rc = libc ? libc_munmap(p, 1 << 20) : munmap(p, 1 << 20);
                    return Outcome{p == MAP_FAILED, rc, after_mmap * 10000 + errno};
                  }});
  rows.push_back({"failing munmap", [=](bool libc) {
                    errno = 4242;
                    const int rc =
                        libc ? libc_munmap(reinterpret_cast<void*>(1), 4096) : munmap(reinterpret_cast<void*>(1), 4096);
                    return Outcome{false, rc, errno};
                  }});

  for (uint32_t start : {0u, ABOUT_TO_SAMPLE}) {
    for (const Row& row : rows) {
      on_tracked_thread(start, [&] {
        errno = 4242;
        const Outcome theirs = row.call(true);
        // The C library's call ran on this tracked thread too; start ours
        // from the same count.
        reinitialize_THREAD_STATE();
        enable_tracking_on_thread_start_at(start);
        errno = 4242;
        const Outcome ours = row.call(false);
        EXPECT_EQ(ours.null, theirs.null) << row.name << " from " << start;
        EXPECT_EQ(ours.rc, theirs.rc) << row.name << " from " << start;
        EXPECT_EQ(ours.error, theirs.error) << row.name << " from " << start;
      });
    }
  }
}

}  // namespace
}  // namespace vantelo::memory
