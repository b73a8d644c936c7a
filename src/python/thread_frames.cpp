/*
 * Keeps the listed threads in a dense vector, with a map from thread id to position so that adding
 * and removing need no search. The public methods take the lock and the _locked helpers rely on it
 * being held. A walk copies out each thread's call stack under that same lock, so no entry can
 * move or go away meanwhile.
 */
#include "python/thread_frames.h"

#include <unistd.h>

#include "panics/panics.h"
#include "python/memory_reader.h"

namespace vantelo::python {

void CurrentPythonFrames::insert_locked(ThreadId tid, ThreadStack* stack) {
  auto it = index_.find(tid);
  if (it != index_.end()) {
    entries_[it->second].second = StackRef(stack);
    return;
  }
  entries_.emplace_back(tid, StackRef(stack));
  index_.emplace(tid, entries_.size() - 1);
}

void CurrentPythonFrames::remove_locked(ThreadId tid) {
  auto it = index_.find(tid);
  if (it == index_.end()) return;
  const size_t hole = it->second;
  index_.erase(it);
  // With entries A, B, C, removing B leaves hole 1: C moves there and its index changes from 2 to
  // 1. When the removed entry is itself the last, this step must be skipped, or the index line
  // would put back the id just erased.
  if (hole != entries_.size() - 1) {
    entries_[hole] = std::move(entries_.back());
    index_[entries_[hole].first] = hole;
  }
  entries_.pop_back();
}

void CurrentPythonFrames::register_thread(ThreadId tid, ThreadStack* stack) {
  std::lock_guard<std::mutex> g(lock_);
  insert_locked(tid, stack);
}

void CurrentPythonFrames::unregister_thread(ThreadId tid) {
  std::lock_guard<std::mutex> g(lock_);
  remove_locked(tid);
}

void CurrentPythonFrames::register_current_thread(ThreadStack* stack) { register_thread(::gettid(), stack); }
void CurrentPythonFrames::unregister_current_thread() { unregister_thread(::gettid()); }

std::vector<std::pair<ThreadId, Callstack>> CurrentPythonFrames::get_callstacks() {
  std::vector<std::pair<ThreadId, Callstack>> result;
  // Opened before locking, so threads that register or unregister do not wait for it.
  auto reader = MemoryReader::open();
  if (!reader.ok()) return result;
  std::lock_guard<std::mutex> g(lock_);
  result.reserve(entries_.size());
  for (const auto& [tid, stack] : entries_) {
    panics::failpoint("perf_get_callstacks");
    result.emplace_back(tid, stack->get_callstack(reader.value()).value_or(Callstack()));
  }
  return result;
}

std::vector<ThreadId> CurrentPythonFrames::thread_ids() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<ThreadId> ids;
  for (const auto& e : entries_) ids.push_back(e.first);
  return ids;
}

CurrentPythonFrames make_current_python_frames() { return CurrentPythonFrames(); }

util::SafeLazyWrapper<CurrentPythonFrames, make_current_python_frames> ALL_THREAD_FRAMES;

void reinitialize_ALL_THREAD_FRAMES_static() { ALL_THREAD_FRAMES.reinitialize(); }

}  // namespace vantelo::python
