// Threads created through the library and the library each one is counted
// under. The test binary links the library's code statically, so "the
// profiler's own code" is the test binary here, and a start routine taken
// from the C library stands for a thread started by another library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "native_thread/native_thread.h"
#include "panics/panics.h"
#include "util/gettid.h"

namespace vantelo::native_thread {
namespace {

StartRoutine libc_routine() {
  // getppid ignores its argument and returns at once.
  return reinterpret_cast<StartRoutine>(::dlsym(RTLD_DEFAULT, "getppid"));
}

struct Seen {
  ThreadId tid = 0;
  std::optional<FunctionId> id;
  std::optional<Callstack> callstack;
};

void* record_self(void* raw) {
  auto* seen = static_cast<Seen*>(raw);
  seen->tid = performance::linux::gettid();
  seen->id = get_current_thread_function_id();
  seen->callstack = get_current_thread_callstack();
  return nullptr;
}

void run(StartRoutine routine, void* argument) {
  pthread_t thread;
  ASSERT_EQ(create_thread(&thread, nullptr, routine, argument), 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

TEST(SharedObjectName, NamesTheSharedObjectOfAnAddress) {
  const auto libc = get_shared_object_name(reinterpret_cast<const void*>(libc_routine()));
  ASSERT_TRUE(libc);
  EXPECT_NE(libc->find("libc.so"), std::string::npos) << *libc;
  int on_stack = 0;
  EXPECT_FALSE(get_shared_object_name(&on_stack));
  EXPECT_FALSE(get_shared_object_name(nullptr));
}

TEST(ThreadCreation, ThreadsOfOneLibraryShareItsIdAndTheProfilersOwnHaveNone) {
  const auto before = TID_TO_SHARED_OBJECT->snapshot();
  run(libc_routine(), nullptr);
  run(libc_routine(), nullptr);
  Seen own;
  run(record_self, &own);

  std::vector<std::pair<ThreadId, std::optional<FunctionId>>> added;
  for (const auto& entry : TID_TO_SHARED_OBJECT->snapshot()) {
    if (!before.contains(entry.first)) added.push_back(entry);
  }
  ASSERT_EQ(added.size(), 3u);
  const FunctionId libc_id =
      register_library_function(*get_shared_object_name(reinterpret_cast<const void*>(libc_routine())));
  std::multiset<std::optional<FunctionId>> ids;
  for (const auto& [tid, id] : added) ids.insert(id);
  EXPECT_EQ(ids, (std::multiset<std::optional<FunctionId>>{libc_id, libc_id, std::nullopt}));
  EXPECT_NE(libc_id, UNIDENTIFIED_THREAD);

  // The thread of the profiler's own code: no id, no library frame.
  EXPECT_EQ(own.id, std::nullopt);
  EXPECT_EQ(own.callstack, std::nullopt);
  EXPECT_EQ(NativeThreadsIdentifier::new_snapshot().get_function_id(own.tid), std::nullopt);
}

// What a profiler thread starts (zstd's workers, started by the state thread
// while it compresses a report) belongs to the profiler, whatever library its
// routine is in: no id, so it is neither counted as a native thread nor
// given a library frame.
void* start_libc_thread(void*) {
  pthread_t thread;
  if (create_thread(&thread, nullptr, libc_routine(), nullptr) == 0) ::pthread_join(thread, nullptr);
  return nullptr;
}

TEST(ThreadCreation, ThreadsStartedByAProfilerThreadAreTheProfilers) {
  const auto before = TID_TO_SHARED_OBJECT->snapshot();
  run(start_libc_thread, nullptr);  // a profiler thread: its routine is ours
  std::vector<std::optional<FunctionId>> added;
  for (const auto& entry : TID_TO_SHARED_OBJECT->snapshot()) {
    if (!before.contains(entry.first)) added.push_back(entry.second);
  }
  EXPECT_EQ(added, (std::vector<std::optional<FunctionId>>{std::nullopt, std::nullopt}));
}

TEST(ThreadCreation, AFailedCreationReturnsTheCLibraryError) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // No address space holds this stack.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, size_t{1} << 46), 0);
  Seen seen;
  pthread_t thread;
  // The prepared data is freed by the caller (the leak checker of the
  // sanitizer build would see it otherwise).
  EXPECT_NE(create_thread(&thread, &attr, record_self, &seen), 0);
  EXPECT_EQ(seen.tid, 0u);
  ::pthread_attr_destroy(&attr);
}

TEST(ThreadCreationDeathTest, OnceProfilingIsBrokenThreadsStartDirectly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        panics::PROFILING_BROKEN.set_broken();
        Seen seen;
        pthread_t thread;
        if (create_thread(&thread, nullptr, record_self, &seen) != 0) std::_Exit(2);
        ::pthread_join(thread, nullptr);
        const bool unidentified = seen.id == std::optional<FunctionId>(UNIDENTIFIED_THREAD);
        const bool unregistered = !TID_TO_SHARED_OBJECT->snapshot().contains(seen.tid);
        std::_Exit(unidentified && unregistered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadCreationDeathTest, AForkedChildStartsWithAnEmptyRegistryAndAnUnidentifiedThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  run(libc_routine(), nullptr);  // the parent has entries
  EXPECT_EXIT(
      {
        THREAD_SHARED_OBJECT = ThreadSharedObject::from(FunctionId(5));
        reinitialize_TID_TO_SHARED_OBJECT_static();
        reinitialize_THREAD_SHARED_OBJECT();
        const bool empty = TID_TO_SHARED_OBJECT->snapshot().empty();
        const bool unidentified = get_current_thread_function_id() == std::optional<FunctionId>(UNIDENTIFIED_THREAD);
        std::_Exit(empty && unidentified ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NativeThreadsIdentifier, LooksUpASnapshot) {
  TidToSharedObject registry;
  registry.insert(1, FunctionId(10));
  registry.insert(2, std::nullopt);
  registry.insert(3, FunctionId(30));
  registry.insert(3, FunctionId(31));  // a reused thread id: the newer thread wins
  NativeThreadsIdentifier identifier(registry.snapshot());
  struct Case {
    ThreadId tid;
    std::optional<FunctionId> id;
  };
  const Case cases[] = {
      {1, FunctionId(10)},
      {2, std::nullopt},
      {3, FunctionId(31)},
      {4, UNIDENTIFIED_THREAD},
  };
  for (const Case& c : cases) EXPECT_EQ(identifier.get_function_id(c.tid), c.id) << c.tid;
  // A snapshot does not follow later changes.
  registry.insert(4, FunctionId(40));
  EXPECT_EQ(identifier.get_function_id(4), UNIDENTIFIED_THREAD);
}

TEST(ThreadSharedObject, ZeroInitialisedMeansUnidentifiedAndEveryValueRoundTrips) {
  EXPECT_EQ(ThreadSharedObject{}.get(), std::optional<FunctionId>(UNIDENTIFIED_THREAD));
  for (std::optional<FunctionId> id :
       {std::optional<FunctionId>(FunctionId(0)), std::optional<FunctionId>(FunctionId(7)),
        std::optional<FunctionId>(UNIDENTIFIED_THREAD), std::optional<FunctionId>()}) {
    EXPECT_EQ(ThreadSharedObject::from(id).get(), id);
  }
  // The main thread never went through the library: one frame, line 0.
  const auto callstack = get_current_thread_callstack();
  ASSERT_TRUE(callstack);
  ASSERT_EQ(callstack->calls().size(), 1u);
  EXPECT_EQ(callstack->calls()[0].function, UNIDENTIFIED_THREAD);
  EXPECT_EQ(callstack->calls()[0].line_number, memtrack::LineNumberInfo::LineNumber(0));
}

}  // namespace
}  // namespace vantelo::native_thread
