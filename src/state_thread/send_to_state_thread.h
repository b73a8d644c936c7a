#pragma once
// SendToStateThread: the process-wide handle (UPDATE_STATE) through which
// every thread hands memory events to the one memory state thread.
//
// Each event becomes a command pushed, under the handle's lock, onto one
// unbounded first-in first-out queue; nothing waits for the tracker. The lock
// only orders the pushes: commands of one thread keep their program order,
// and a call stack's registration precedes every allocation that uses it.
//
// Every producer catches its own failures: a panic inside marks profiling
// broken (through the panic hook) and returns normally to the caller.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include "configuration/configuration.h"
#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"
#include "state_thread/commands.h"
#include "util/safe_lazy.h"
#include "vantelo/util/saturating.h"

namespace vantelo::state_thread {

using CommandChannel = util::Channel<TrackingCommandEnum>;

class SendToStateThread {
 public:
  explicit SendToStateThread(panics::ProfilingBroken& broken) : broken_(broken) {}

  // Top-level process: starts the state thread. Child: takes the queue that
  // the IPC client forwards to the parent. Ignored unless NotStarted.
  void start_thread(const configuration::Configuration& config);
  // A sender into the queue (for the parent's IPC server); a dead one when
  // not running.
  CommandChannel::Sender get_sender();
  bool is_tracking();

  void add_allocation(const memory::NoTracking& guard, uint64_t address, uint64_t size) noexcept;
  void remove_allocation(const memory::NoTracking& guard, uint64_t address) noexcept;
  void realloc_start(const memory::NoTracking& guard, uint64_t token, uint64_t address) noexcept;
  void realloc_failed(const memory::NoTracking& guard, uint64_t token) noexcept;
  void add_mmap(const memory::NoTracking& guard, uint64_t address, uint64_t length) noexcept;
  void remove_mmap(const memory::NoTracking& guard, uint64_t address, uint64_t length) noexcept;
  void register_function(FunctionId id, std::string filename, std::string function, Linetable linetable) noexcept;
  void register_callstack(CallstackFingerprint fingerprint, Callstack callstack) noexcept;
  void reset() noexcept;

  // Writes the job's report on the state thread; waits up to 300 s to write
  // the report plus the configured upload timeout (VANTELO_UPLOAD_TIMEOUT,
  // 600 s by default) with the interpreter lock released
  // (release_lock/reacquire run around the wait).
  void dump(std::shared_ptr<job::CurrentJob> current_job, void (*release_lock)(void*), void (*reacquire_lock)(void*),
            void* lock_state) noexcept;
  // Peak and current tracked bytes; absent if the state thread does not answer
  // within 10 s.
  std::optional<AllocatedMemory> get_current_allocated_memory();

  void abort_profiling();
  // Child whose connection to the parent has ended: later events are dropped
  // here instead of queueing up with nothing to drain them. Quiet: nothing is
  // broken, there is just nobody to tell.
  void stop_queueing();
  // Child at interpreter exit: close the queue, wait (about 1 s at most) for
  // the IPC client to forward what is left.
  void shutdown();

  // Soon: an event of the stream that nobody waits on, handed over at the
  // state thread's next look (a few milliseconds) instead of waking it.
  enum class Delivery { Now, Soon };
  bool try_send(TrackingCommandEnum command, Delivery delivery = Delivery::Now);
  template <class T>
  std::optional<T> wait_for_recv(typename util::Reply<T>::Receiver& receiver, uint64_t limit_ms);

 private:
  // The empty stack's registration, first in the queue. Caller holds lock_.
  void announce_empty_stack_locked();

  struct NotStarted {};
  struct Running {
    CommandChannel::Sender sender;
  };
  struct Stopped {};

  std::mutex lock_;
  std::variant<NotStarted, Running, Stopped> state_;  // guarded by lock_
  panics::ProfilingBroken& broken_;
};

SendToStateThread make_update_state();
extern constinit util::SafeLazyWrapper<SendToStateThread, make_update_state> UPDATE_STATE;
void reinitialize_UPDATE_STATE_static();

ProcessUid make_pid();
extern constinit util::SafeLazyWrapper<ProcessUid, make_pid> PID;
void reinitialize_PID_static();

// The current thread's call-stack fingerprint, announcing the stack when new.
// Installed by the Python hook; until then every event carries the empty
// stack's fingerprint.
using FingerprintSource = CallstackFingerprint (*)(const memory::NoTracking& guard);
void set_fingerprint_source(FingerprintSource source);

// The state thread's body (top-level process only).
void run_parent_state_thread(CommandChannel::Receiver receiver);

// Writes the report of a finished job from the tracker state; installed by the
// job module.
struct TrackerState;
using DumpHandler = void (*)(std::shared_ptr<job::CurrentJob> job, TrackerState& state);
void set_dump_handler(DumpHandler handler);
// Runs on the state thread for each CheckpointCommand.
using CheckpointHandler = void (*)(TrackerState& state);
void set_checkpoint_handler(CheckpointHandler handler);

template <class T>
std::optional<T> SendToStateThread::wait_for_recv(typename util::Reply<T>::Receiver& receiver, uint64_t limit_ms) {
  panics::failpoint("wait_for_recv");
  uint64_t waited = 0;
  for (;;) {
    bool dead = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (auto* r = std::get_if<Running>(&state_)) dead = r->sender.is_receiver_gone();
    }
    if (dead) {
      abort_profiling();
      return std::nullopt;
    }
    std::optional<T> value;
    auto outcome = receiver.wait(std::chrono::milliseconds(10), &value);
    if (outcome == util::Reply<T>::Receiver::Outcome::Value) return value;
    if (outcome == util::Reply<T>::Receiver::Outcome::Closed) return std::nullopt;
    waited = util::saturating_add<uint64_t>(waited, 10);
    if (waited > limit_ms) return std::nullopt;
  }
}

}  // namespace vantelo::state_thread
