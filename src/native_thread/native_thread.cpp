#include "native_thread/native_thread.h"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "memory/thread_state/thread_state.h"
#include "native_thread/profiler_files.h"
#include "panics/panics.h"
#include "state_thread/send_to_state_thread.h"
#include "util/descriptors.h"
#include "util/gettid.h"
#include "vantelo/util/utf8.h"

namespace vantelo::native_thread {

__thread ThreadSharedObject THREAD_SHARED_OBJECT __attribute__((tls_model("initial-exec"))) = {};

constinit util::SafeLazyWrapper<TidToSharedObject, make_tid_to_shared_object> TID_TO_SHARED_OBJECT;
TidToSharedObject make_tid_to_shared_object() { return {}; }

namespace {

// Written once by the first lookup; a racing second lookup stores the same
// value. Relaxed is enough: the pointer is the only data published.
std::atomic<PthreadCreateFn> REAL_PTHREAD_CREATE{nullptr};

}  // namespace

PthreadCreateFn real_pthread_create() {
  PthreadCreateFn fn = REAL_PTHREAD_CREATE.load(std::memory_order_relaxed);
  if (fn != nullptr) [[likely]]
    return fn;
  fn = reinterpret_cast<PthreadCreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (fn == nullptr) panics::panic("Failed to load pthread_create()");
  REAL_PTHREAD_CREATE.store(fn, std::memory_order_relaxed);
  return fn;
}

void startup_environment_check() { (void)real_pthread_create(); }

PthreadMainData* PthreadMainData::wrap(StartRoutine start_routine, void* argument,
                                       std::optional<FunctionId> function_id, bool never_tracked) {
  return new PthreadMainData{start_routine, argument, function_id, never_tracked};
}

std::optional<std::string> get_shared_object_name(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::nullopt;
  }
  return util::lossy_utf8(info.dli_fname);
}

extern "C" void* pthread_main_shim(void* raw) {
  memory::initialize_thread_local();
  std::unique_ptr<PthreadMainData> data(static_cast<PthreadMainData*>(raw));
  if (state_thread::UPDATE_STATE->is_tracking()) memory::enable_tracking_on_thread_start();
  THREAD_SHARED_OBJECT = ThreadSharedObject::from(data->function_id);
  const StartRoutine start_routine = data->start_routine;
  void* const argument = data->argument;
  {
    // The registry's own allocations are not the thread's.
    memory::NoTracking guard = memory::prevent_tracking();
    TID_TO_SHARED_OBJECT->insert(performance::linux::gettid(), data->function_id);
    if (data->never_tracked) {
      memory::NoTracking::forever(memory::prevent_tracking());
    }
    data.reset();
  }
  return start_routine(argument);
}

int create_thread(pthread_t* thread, const pthread_attr_t* attr, StartRoutine start_routine, void* argument) noexcept {
  PthreadCreateFn real;
  try {
    real = real_pthread_create();
  } catch (...) {
    return EAGAIN;  // no C library function to call: the thread cannot exist
  }
  if (panics::PROFILING_BROKEN.is_broken()) return real(thread, attr, start_routine, argument);

  memory::NoTracking guard = memory::prevent_tracking();
  PthreadMainData* data = nullptr;
  try {
    std::optional<FunctionId> id;
    bool never_tracked = true;
    // A thread started by a profiler thread works for the profiler: no id,
    // no tracking (and no dladdr: zstd starts its workers mid-report).
    if (THREAD_SHARED_OBJECT.tag != ThreadSharedObject::Absent) {
      const std::optional<std::string> own = get_shared_object_name(reinterpret_cast<const void*>(&pthread_main_shim));
      const std::optional<std::string> library = get_shared_object_name(reinterpret_cast<const void*>(start_routine));
      never_tracked = library && library->find("libopenblas") != std::string::npos;
      if (own != library) id = register_library_function(library ? *library : std::string(UNKNOWN_LIBRARY));
    }
    (void)TID_TO_SHARED_OBJECT.get();  // created here, not by the new thread
    data = PthreadMainData::wrap(start_routine, argument, id, never_tracked);
  } catch (const std::exception&) {
    // A panic has marked profiling broken; the program still gets its thread.
    return real(thread, attr, start_routine, argument);
  }
  const int rc = real(thread, attr, pthread_main_shim, data);
  if (rc != 0) delete data;  // no thread will ever take it
  return rc;
}

std::optional<FunctionId> get_current_thread_function_id() { return THREAD_SHARED_OBJECT.get(); }

std::optional<Callstack> get_current_thread_callstack() {
  const std::optional<FunctionId> id = get_current_thread_function_id();
  if (!id) return std::nullopt;
  return Callstack::from_vec({memtrack::CallSiteId{*id, memtrack::LineNumberInfo::LineNumber(0)}});
}

void TidToSharedObject::insert(ThreadId tid, std::optional<FunctionId> id) {
  std::lock_guard<std::mutex> g(lock_);
  map_.insert_or_assign(tid, id);
}

std::unordered_map<ThreadId, std::optional<FunctionId>> TidToSharedObject::snapshot() {
  std::lock_guard<std::mutex> g(lock_);
  return map_;
}

NativeThreadsIdentifier NativeThreadsIdentifier::new_snapshot() {
  return NativeThreadsIdentifier(TID_TO_SHARED_OBJECT->snapshot());
}

std::optional<FunctionId> NativeThreadsIdentifier::get_function_id(ThreadId tid) const {
  auto it = map_.find(tid);
  if (it == map_.end()) return UNIDENTIFIED_THREAD;
  return it->second;
}

namespace {
struct ProfilerThreadStart {
  std::string name;
  std::function<void()> body;
  bool in_profiler_table = false;  // the creator's table is the profiler's
};
// Lives in this library: see ProfilerThread.
void* profiler_thread_main(void* raw) {
  std::unique_ptr<ProfilerThreadStart> start(static_cast<ProfilerThreadStart*>(raw));
  util::set_in_profiler_table(start->in_profiler_table);
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  std::function<void()> body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

// Creates the thread with the profiler's signal mask in force from its first
// instruction: the mask is set on the creating thread for the moment of the
// creation (a new thread starts with its creator's mask), then restored. A
// signal that arrives in between stays pending and is taken after.
int create_masked(pthread_t* thread, ProfilerThreadStart* start) {
  sigset_t blocked;
  sigset_t previous;
  fill_profiler_signal_mask(&blocked);
  ::pthread_sigmask(SIG_SETMASK, &blocked, &previous);
  start->in_profiler_table = util::in_profiler_table();
  // Through the exported pthread_create when preloaded, like any thread.
  // EAGAIN is the kernel being short of something for a moment (seen in
  // forked children of busy processes on loaded machines): worth a few
  // retries before the process runs on unprofiled.
  int rc = EAGAIN;
  for (int attempt = 0; attempt < 5 && rc == EAGAIN; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
    rc = ::pthread_create(thread, nullptr, profiler_thread_main, start);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc;
}
}  // namespace

ProfilerThread::ProfilerThread(const char* name, std::function<void()> body) {
  auto* start = new ProfilerThreadStart{name, std::move(body)};
  // From the origin when there is one, so that the thread shares the
  // profiler's descriptor table (profiler_files.h).
  int rc = EAGAIN;
  run_in_profiler_table([&] { rc = create_masked(&thread_, start); });
  if (rc != 0) {
    delete start;
    panics::panic(std::string("Failed to start the ") + name + " thread: error " + std::to_string(rc));
  }
  joinable_ = true;
}

ProfilerThread::~ProfilerThread() {
  if (joinable_) ::pthread_detach(thread_);
}

void ProfilerThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(thread_, nullptr);
}

void read_c_library_heap_settings_now() {
  ProfilerThread thread("vantelo-heap", [] {
    memory::NoTracking::forever(memory::prevent_tracking());
    // Blocks below the C library's mmap threshold, freed last to first, so
    // they merge into the top of this thread's heap, far above the trim
    // threshold: the free shrinks the heap.
    constexpr int BLOCKS = 32;
    constexpr size_t BLOCK_SIZE = 64 * 1024;
    void* blocks[BLOCKS];
    for (void*& block : blocks) {
      block = std::malloc(BLOCK_SIZE);
      // Kept opaque, so that the compiler cannot drop the pair of calls.
      asm volatile("" : : "r"(block) : "memory");
    }
    for (int i = BLOCKS - 1; i >= 0; --i) std::free(blocks[i]);
  });
  thread.join();
}

void reinitialize_TID_TO_SHARED_OBJECT_static() { TID_TO_SHARED_OBJECT.reinitialize(); }
void reinitialize_THREAD_SHARED_OBJECT() { THREAD_SHARED_OBJECT = ThreadSharedObject{}; }

}  // namespace vantelo::native_thread
