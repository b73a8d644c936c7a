#pragma once
// Thread creation through the library, and which shared library started each
// native thread.
//
// The preloaded library exports pthread_create (native_thread/pthread_create.cpp),
// so every thread the process creates after the library is loaded starts in
// pthread_main_shim. The creating thread works out which shared library holds
// the start routine and registers one function id per library (a frame
// "non-python-thread" in that file); the new thread sets up its tracking
// state, records that id in THREAD_SHARED_OBJECT and in TID_TO_SHARED_OBJECT, and only then
// runs its own code. Memory of a thread with no Python stack is attributed to
// its library's frame, and the performance sampler counts native threads per
// library.
//
// The id of a thread, as every reader sees it:
//   started through the shim, routine in another library    that library's id
//     (or in code no library claims: the file "Unknown")
//   started through the shim by the profiler library itself  absent
//   started by one of the profiler's own threads (zstd's      absent
//     compression workers during a report, for instance)
//   not started through the shim (main thread, threads from   UNIDENTIFIED_THREAD
//     before the library was loaded, the forking thread in a  (all bits set)
//     new child)
//
// Threads of OpenBLAS are never tracked: their allocations would only add
// noise from the pool that numpy sizes to the machine. Nor are threads that
// a profiler thread starts, whatever library their routine lives in: they
// work for the profiler (zstd's workers compress the report on behalf of the
// state thread), so, like their creator, they are neither the program's
// memory nor its native threads.
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "memtrack/src/memorytracking/callstack.h"
#include "util/safe_lazy.h"

namespace vantelo::native_thread {

using memtrack::Callstack;
using memtrack::FunctionId;
// A Linux thread id, as gettid() returns it.
using ThreadId = std::uint64_t;

// Threads of unidentified origin. Never registered as a function.
inline constexpr FunctionId UNIDENTIFIED_THREAD = FunctionId::UNKNOWN;

inline constexpr const char* NON_PYTHON_THREAD_FUNCTION = "non-python-thread";
inline constexpr const char* UNKNOWN_LIBRARY = "Unknown";

using StartRoutine = void* (*)(void*);

// What the creating thread hands to the new one: allocated by the creator,
// owned and freed by the new thread (or by the creator when the thread could
// not be created).
struct PthreadMainData {
  StartRoutine start_routine;
  void* argument;
  std::optional<FunctionId> function_id;  // absent for the profiler's own threads
  bool never_tracked;                     // OpenBLAS threads, threads of profiler threads

  // Moves the data to the heap and gives up ownership; pthread_main_shim (or
  // the failed creation) takes it back.
  static PthreadMainData* wrap(StartRoutine start_routine, void* argument, std::optional<FunctionId> function_id,
                               bool never_tracked);
};

// Start routine of every thread created through the library. Takes back the
// PthreadMainData, sets up tracking, records the thread's library, frees the
// data and runs the real routine. The data is freed before the routine runs,
// so a thread that ends through pthread_exit or cancellation leaks nothing.
extern "C" void* pthread_main_shim(void* data);

// The C library's pthread_create, looked up once with dlsym(RTLD_NEXT);
// panics with "Failed to load pthread_create()" if it is missing.
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);
PthreadCreateFn real_pthread_create();

// The body of the exported pthread_create. Never fails on its own account: if
// preparing the shim fails (a panic, which marks profiling broken), the thread
// is created directly, untracked, like every thread once profiling is broken.
// When the real creation fails, the prepared data is freed here and the C
// library's error is returned.
int create_thread(pthread_t* thread, const pthread_attr_t* attr, StartRoutine start_routine, void* argument) noexcept;

// The file name of the shared object holding `address`, as the dynamic linker
// reports it (invalid UTF-8 replaced by U+FFFD); absent when dladdr finds no
// object or no file name.
std::optional<std::string> get_shared_object_name(const void* address);

// The per-thread cell. Zero-initialised it reads as UNIDENTIFIED_THREAD, so it
// needs no constructor and its first read in any thread, even inside malloc,
// touches nothing but thread-local storage.
struct ThreadSharedObject {
  enum Tag : std::uint8_t { Unidentified = 0, Library = 1, Absent = 2 };
  std::uint64_t id = 0;  // Library only
  Tag tag = Unidentified;

  static ThreadSharedObject from(std::optional<FunctionId> id) {
    if (!id) return {0, Absent};
    if (*id == UNIDENTIFIED_THREAD) return {0, Unidentified};
    return {id->as_u64(), Library};
  }
  std::optional<FunctionId> get() const {
    switch (tag) {
      case Library:
        return FunctionId(id);
      case Absent:
        return std::nullopt;
      default:
        return UNIDENTIFIED_THREAD;
    }
  }
};
static_assert(std::is_trivially_destructible_v<ThreadSharedObject>);
static_assert(std::is_trivially_copyable_v<ThreadSharedObject>);

extern __thread ThreadSharedObject THREAD_SHARED_OBJECT __attribute__((tls_model("initial-exec")));

// The calling thread's THREAD_SHARED_OBJECT.
std::optional<FunctionId> get_current_thread_function_id();
// A one-frame stack (the thread's id, line 0) for a thread that has an id,
// for threads without Python frames; absent otherwise.
std::optional<Callstack> get_current_thread_callstack();

// Thread id -> id of the library that started it, for every thread started
// through the shim. Entries are never removed; a reused thread id is
// overwritten by the next thread that starts with it.
class TidToSharedObject {
 public:
  void insert(ThreadId tid, std::optional<FunctionId> id);
  std::unordered_map<ThreadId, std::optional<FunctionId>> snapshot();

 private:
  std::mutex lock_;
  std::unordered_map<ThreadId, std::optional<FunctionId>> map_;  // guarded by lock_
};
TidToSharedObject make_tid_to_shared_object();
extern constinit util::SafeLazyWrapper<TidToSharedObject, make_tid_to_shared_object> TID_TO_SHARED_OBJECT;

// A copy of TID_TO_SHARED_OBJECT, so that the sampler can look up every thread of a
// tick without holding the lock.
class NativeThreadsIdentifier {
 public:
  // Copies TID_TO_SHARED_OBJECT under its lock.
  static NativeThreadsIdentifier new_snapshot();
  explicit NativeThreadsIdentifier(std::unordered_map<ThreadId, std::optional<FunctionId>> map)
      : map_(std::move(map)) {}

  // Not in the snapshot: UNIDENTIFIED_THREAD. In it: its id, possibly absent
  // (a thread of the profiler itself).
  std::optional<FunctionId> get_function_id(ThreadId tid) const;

 private:
  std::unordered_map<ThreadId, std::optional<FunctionId>> map_;
};

// Looks up the C library's pthread_create now, so that its absence shows at
// start-up. Panics with "Failed to load pthread_create()".
void startup_environment_check();

// After fork, in the child only.
void reinitialize_TID_TO_SHARED_OBJECT_static();
void reinitialize_THREAD_SHARED_OBJECT();

// A thread of the profiler itself. Its start routine lives in this library,
// so the shim gives it no id: it is never counted as a native thread and has
// no library frame. (A std::thread would start in the C++ runtime's routine
// and be counted under that library instead.) The thread is named `name`
// (truncated to the kernel's 15 characters). It is started from the
// profiler's origin thread, so it shares the profiler's descriptor table, and
// it blocks every asynchronous signal from its first instruction
// (profiler_files.h).
class ProfilerThread {
 public:
  // Panics when the thread cannot be created.
  ProfilerThread(const char* name, std::function<void()> body);
  ProfilerThread(ProfilerThread&& other) noexcept : thread_(other.thread_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  ProfilerThread& operator=(ProfilerThread&&) = delete;
  ProfilerThread(const ProfilerThread&) = delete;
  // A thread that was never joined is detached.
  ~ProfilerThread();
  void join();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// The C library reads "/proc/sys/vm/overcommit_memory" the first time the
// heap of a thread's own arena shrinks, and keeps the answer. Left to
// chance, that happens in one of the profiler's threads in the middle of the
// run (a checkpoint frees its buffers), where the open takes the lowest free
// descriptor number under the feet of a program that picks numbers itself.
// Shrinks such a heap once now, from a short-lived profiler thread, so the
// file is read before the program runs. Best effort: with one arena for all
// threads, or trimming turned off, no heap ever shrinks this way.
void read_c_library_heap_settings_now();

// The id of a library's "non-python-thread" frame: a hash of the file name,
// registered with the memory state thread. Caller holds a NoTracking guard.
FunctionId register_library_function(const std::string& library);

}  // namespace vantelo::native_thread
