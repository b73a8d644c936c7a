#pragma once
// ALL_THREAD_FRAMES: every thread that is running Python code, by kernel
// thread id, with a shared handle on its ThreadStack, for the sampler that
// takes all threads' call stacks at once.
//
// A thread is listed exactly while its traced stack is non-empty: the
// evaluation hook registers it when its depth goes from 0 to 1 and
// unregisters it when the depth returns to 0.
//
// Lock order: the lock here is never held while taking another lock of the
// library. register/unregister run with the interpreter lock held; the
// sampler walks without it, so the two never wait on each other.
#include <sys/types.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/callstack_types.h"
#include "python/thread_stack.h"
#include "util/safe_lazy.h"

namespace vantelo::python {

using ThreadId = pid_t;

class CurrentPythonFrames {
 public:
  CurrentPythonFrames() = default;
  CurrentPythonFrames(const CurrentPythonFrames&) = delete;
  CurrentPythonFrames& operator=(const CurrentPythonFrames&) = delete;

  // Lists the calling thread with `stack`, replacing any entry it had.
  // Allocates: callers hold a NoTracking guard.
  void register_current_thread(ThreadStack* stack);
  void unregister_current_thread();
  // The same for an explicit thread id.
  void register_thread(ThreadId tid, ThreadStack* stack);
  void unregister_thread(ThreadId tid);

  // Every listed thread's call stack (the empty stack for one that has just
  // emptied), in map order; the empty list if /proc/self/mem cannot be
  // opened. Holds the lock for the whole walk. May panic (failpoint
  // "perf_get_callstacks"); allocates.
  std::vector<std::pair<ThreadId, Callstack>> get_callstacks();

  // For tests: the listed thread ids in map order.
  std::vector<ThreadId> thread_ids();

 private:
  void insert_locked(ThreadId tid, ThreadStack* stack);
  void remove_locked(ThreadId tid);

  std::mutex lock_;
  // Insertion-ordered; removal moves the last entry into the hole. Both
  // fields guarded by lock_.
  std::vector<std::pair<ThreadId, StackRef>> entries_;
  std::unordered_map<ThreadId, size_t> index_;
};

CurrentPythonFrames make_current_python_frames();
extern util::SafeLazyWrapper<CurrentPythonFrames, make_current_python_frames> ALL_THREAD_FRAMES;
// In a forked child only: forget the parent's threads without touching the
// lock another parent thread may have held.
void reinitialize_ALL_THREAD_FRAMES_static();

}  // namespace vantelo::python
