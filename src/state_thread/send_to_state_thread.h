#pragma once
// SendToStateThread: the process-wide handle (UPDATE_STATE) through which
// every thread hands memory events to the one memory state thread.
//
// Each event becomes a command pushed, under the handle's lock, onto one
// first-in first-out queue. The lock only orders the pushes: commands of one
// thread keep their program order, and a call stack's registration precedes
// every allocation that uses it.
//
// The queue is bounded at QUEUE_CAPACITY commands waiting (about 3.5 MiB; the
// state thread takes them in batches, so at most twice that is held). It
// fills only when the state thread falls behind: starved of the CPU on a busy
// machine, or busy writing a checkpoint of the report. Past the bound the
// tracker's truth comes first, and the program's speed second:
//  - a free or unmapping (and a resize's start or failure) is never dropped,
//    since a lost release would leave a block that looks live for ever: its
//    thread waits up to OVERFLOW_PATIENCE for room and then queues it anyway
//    (so past the bound the queue grows by at most one such command per
//    thread per OVERFLOW_PATIENCE, 100 a second);
//  - a sampled allocation or mapping waits as long, and if there is still no
//    room it is dropped and counted (dropped_events): the block is then never
//    tracked, its later free finds nothing, and the report's memory title
//    says how many allocations and bytes went unrecorded;
//  - registrations of functions and stacks, and the job's own commands, are
//    queued at once: they are bounded by the program's code and the job's
//    schedule, not by its allocations.
// Waiting happens outside the handle's lock, so one waiting thread holds up
// no other. A child's queue to its IPC client has the same bound and policy
// (its drops are told on its standard error at exit); the parent's IPC
// server applies it to the commands children forward.
//
// Every producer catches its own failures: a panic inside marks profiling
// broken (through the panic hook) and returns normally to the caller.
#include <chrono>
#include <cstdint>
#include <functional>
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

inline constexpr size_t QUEUE_CAPACITY = size_t{1} << 15;
inline constexpr std::chrono::milliseconds OVERFLOW_PATIENCE{10};

// Sampled allocations and mappings dropped at a full queue since the job
// started (or the process, without a job): their number and bytes.
struct DroppedEvents {
  uint64_t events = 0;
  uint64_t bytes = 0;
};
DroppedEvents dropped_events();

// What a full queue does to a command (see above).
enum class Overflow { DropAfterWaiting, QueueAfterWaiting, QueueAtOnce };
Overflow overflow_of(const TrackingCommandEnum& command);

// Sends `command` through `sender` (a copy of the queue's sending end, used
// without the handle's lock) with the policy above; false when the queue is
// closed. For the parent's IPC server, which forwards children's commands.
bool send_with_overflow(CommandChannel::Sender& sender, TrackingCommandEnum command);

class SendToStateThread {
 public:
  explicit SendToStateThread(panics::ProfilingBroken& broken) : broken_(broken) {}

  // Runs the state thread's loop (`body`) on a new thread of the profiler's
  // own, which is never counted as a native thread of the program and is
  // kept out of the program's Python stacks; panics if the thread cannot be
  // started. The start-up sequence provides it: the profiler's threads and
  // the Python thread registry live on floors above this one.
  using ThreadStarter = void (*)(const char* name, std::function<void()> body);

  // Top-level process: starts the state thread with `start`. Child: makes
  // the queue that the IPC client forwards to the parent (same bound as the
  // state thread's own). Ignored unless NotStarted.
  void start_thread(const configuration::Configuration& config, ThreadStarter start);
  // Child, once started: the receiving end of that queue, for the IPC client
  // to drain; an empty receiver otherwise.
  CommandChannel::Receiver parent_commands_receiver();
  // A sender into the queue (for the parent's IPC server); a dead one when
  // not running.
  CommandChannel::Sender get_sender();
  bool is_tracking();
  // The longest the queue has been (0 when not running): how far the state
  // thread fell behind.
  size_t queue_most_items();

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
  CommandChannel::Receiver parent_commands_;          // guarded by lock_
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
