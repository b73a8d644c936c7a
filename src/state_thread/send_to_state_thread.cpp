#include "state_thread/send_to_state_thread.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "state_thread/function_registry.h"
#include "state_thread/reporting.h"
#include "state_thread/tracker_state.h"
#include "util/descriptors.h"
#include "util/logging.h"

namespace vantelo::state_thread {

namespace {
// The caller waits for the whole end of the job: writing the report (300 s)
// and then uploading it (the configured upload timeout, after which the
// state thread stops waiting for the upload). Ending the wait earlier would
// let the program exit while the state thread still uploads and then needs
// the interpreter to tell the user the outcome.
constexpr uint64_t REPORT_WRITING_LIMIT_MS = 300'000;
uint64_t dump_wait_limit_ms() {
  const auto* process = configuration::CONFIGURATION->process();
  const auto upload = process != nullptr ? process->upload_timeout : configuration::DEFAULT_UPLOAD_TIMEOUT;
  return REPORT_WRITING_LIMIT_MS + static_cast<uint64_t>(upload.count());
}
}  // namespace

constinit util::SafeLazyWrapper<SendToStateThread, make_update_state> UPDATE_STATE;
constinit util::SafeLazyWrapper<ProcessUid, make_pid> PID;

SendToStateThread make_update_state() { return SendToStateThread(panics::PROFILING_BROKEN); }
void reinitialize_UPDATE_STATE_static() { UPDATE_STATE.reinitialize(); }
ProcessUid make_pid() { return ProcessUid{static_cast<uint32_t>(::getpid())}; }
void reinitialize_PID_static() { PID.reinitialize(); }

namespace {

std::atomic<FingerprintSource> FINGERPRINT_SOURCE{nullptr};

// Without the Python hook every event belongs to the empty stack, announced
// when the queue starts (no once-flag: a forked child could find one held by
// a thread of its parent that is gone).
CallstackFingerprint current_fingerprint(const memory::NoTracking& guard) {
  if (FingerprintSource source = FINGERPRINT_SOURCE.load(std::memory_order_acquire)) return source(guard);
  return CallstackFingerprint{};
}

// Runs a producer's work inside the containment boundary: a panic has
// already marked profiling broken through the hook; the caller carries on.
template <class F>
void contained(F&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace

namespace {
std::atomic<uint64_t> DROPPED_COUNT{0};
std::atomic<uint64_t> DROPPED_BYTES{0};

void count_dropped(const TrackingCommandEnum& command) {
  uint64_t bytes = 0;
  if (const auto* a = std::get_if<AddAllocationCommand>(&command)) bytes = a->size;
  if (const auto* m = std::get_if<AddMmapCommand>(&command)) bytes = m->size;
  DROPPED_COUNT.fetch_add(1, std::memory_order_relaxed);
  DROPPED_BYTES.fetch_add(bytes, std::memory_order_relaxed);
}
}  // namespace

DroppedEvents dropped_events() {
  return DroppedEvents{DROPPED_COUNT.load(std::memory_order_relaxed), DROPPED_BYTES.load(std::memory_order_relaxed)};
}

Overflow overflow_of(const TrackingCommandEnum& command) {
  if (std::holds_alternative<AddAllocationCommand>(command) || std::holds_alternative<AddMmapCommand>(command)) {
    return Overflow::DropAfterWaiting;
  }
  if (std::holds_alternative<RemoveAllocationCommand>(command) || std::holds_alternative<RemoveMmapCommand>(command) ||
      std::holds_alternative<ReallocStartCommand>(command) || std::holds_alternative<ReallocFailedCommand>(command)) {
    return Overflow::QueueAfterWaiting;
  }
  return Overflow::QueueAtOnce;
}

bool send_with_overflow(CommandChannel::Sender& sender, TrackingCommandEnum command) {
  const Overflow overflow = overflow_of(command);
  if (overflow != Overflow::QueueAtOnce && sender.is_full() && !sender.wait_for_room(OVERFLOW_PATIENCE) &&
      overflow == Overflow::DropAfterWaiting) {
    count_dropped(command);
    return true;
  }
  return !sender.send_soon(std::move(command)).has_value();
}

void set_fingerprint_source(FingerprintSource source) { FINGERPRINT_SOURCE.store(source, std::memory_order_release); }

void SendToStateThread::start_thread(const configuration::Configuration& config, ThreadStarter start) {
  std::lock_guard<std::mutex> g(lock_);
  if (!std::holds_alternative<NotStarted>(state_)) return;
  if (!config.is_child()) {
    auto [sender, receiver] = CommandChannel::make(QUEUE_CAPACITY);
    state_ = Running{std::move(sender)};
    // Started from this library's own code, so the thread is never counted
    // as a native thread of the program (a std::thread would start in the C++
    // runtime's routine and be counted under that library).
    start("vantelo-state", [receiver]() { run_parent_state_thread(receiver); });
    announce_empty_stack_locked();
    return;
  }
  auto [sender, receiver] = CommandChannel::make(QUEUE_CAPACITY);
  parent_commands_ = std::move(receiver);
  state_ = Running{std::move(sender)};
  announce_empty_stack_locked();
}

CommandChannel::Receiver SendToStateThread::parent_commands_receiver() {
  std::lock_guard<std::mutex> g(lock_);
  return parent_commands_;
}

void SendToStateThread::announce_empty_stack_locked() {
  if (auto* r = std::get_if<Running>(&state_)) {
    (void)r->sender.send(RegisterCallstackCommand{CallstackFingerprint{}, Callstack()});
  }
}

CommandChannel::Sender SendToStateThread::get_sender() {
  std::lock_guard<std::mutex> g(lock_);
  if (auto* r = std::get_if<Running>(&state_)) return r->sender;
  auto [sender, receiver] = CommandChannel::make();
  receiver.close();
  return std::move(sender);
}

size_t SendToStateThread::queue_most_items() {
  std::lock_guard<std::mutex> g(lock_);
  if (auto* r = std::get_if<Running>(&state_)) return r->sender.most_items();
  return 0;
}

bool SendToStateThread::is_tracking() {
  std::lock_guard<std::mutex> g(lock_);
  return std::holds_alternative<Running>(state_);
}

bool SendToStateThread::try_send(TrackingCommandEnum command, Delivery delivery) {
  const Overflow overflow = overflow_of(command);
  if (overflow != Overflow::QueueAtOnce) {
    // The rare path: the state thread is behind. Wait for room on a copy of
    // the sender, without the lock (see the header).
    std::optional<CommandChannel::Sender> full;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (auto* r = std::get_if<Running>(&state_); r != nullptr && r->sender.is_full()) full = r->sender;
    }
    if (full) full->wait_for_room(OVERFLOW_PATIENCE);
  }
  bool failed = false;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (auto* r = std::get_if<Running>(&state_)) {
      panics::failpoint("api_try_send");
      if (overflow == Overflow::DropAfterWaiting && r->sender.is_full()) {
        dropped = true;
      } else {
        failed =
            (delivery == Delivery::Soon ? r->sender.send_soon(std::move(command)) : r->sender.send(std::move(command)))
                .has_value();
      }
    }
  }
  if (dropped) {
    count_dropped(command);
    return true;
  }
  if (failed) {
    util::log_error("Sending to vantelo state thread failed SendError { .. }, stopping tracking.");
    abort_profiling();
  }
  return !failed;
}

void SendToStateThread::add_allocation(const memory::NoTracking& guard, uint64_t address, uint64_t size) noexcept {
  contained([&] {
    if (broken_.is_broken()) return abort_profiling();
    try_send(AddAllocationCommand{*PID, current_fingerprint(guard), address, size}, Delivery::Soon);
  });
}

void SendToStateThread::add_mmap(const memory::NoTracking& guard, uint64_t address, uint64_t length) noexcept {
  contained([&] {
    if (broken_.is_broken()) return abort_profiling();
    try_send(AddMmapCommand{*PID, current_fingerprint(guard), address, length}, Delivery::Soon);
  });
}

void SendToStateThread::remove_allocation(const memory::NoTracking&, uint64_t address) noexcept {
  contained([&] { try_send(RemoveAllocationCommand{*PID, address}, Delivery::Soon); });
}

void SendToStateThread::realloc_start(const memory::NoTracking&, uint64_t token, uint64_t address) noexcept {
  contained([&] { try_send(ReallocStartCommand{*PID, token, address}, Delivery::Soon); });
}

void SendToStateThread::realloc_failed(const memory::NoTracking&, uint64_t token) noexcept {
  contained([&] { try_send(ReallocFailedCommand{*PID, token}, Delivery::Soon); });
}

void SendToStateThread::remove_mmap(const memory::NoTracking&, uint64_t address, uint64_t length) noexcept {
  contained([&] { try_send(RemoveMmapCommand{*PID, address, length}, Delivery::Soon); });
}

void SendToStateThread::register_function(FunctionId id, std::string filename, std::string function,
                                          Linetable linetable) noexcept {
  contained([&] {
    try_send(RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)},
             Delivery::Soon);
  });
}

void SendToStateThread::register_callstack(CallstackFingerprint fingerprint, Callstack callstack) noexcept {
  contained([&] { try_send(RegisterCallstackCommand{fingerprint, std::move(callstack)}, Delivery::Soon); });
}

void SendToStateThread::reset() noexcept {
  DROPPED_COUNT.store(0, std::memory_order_relaxed);
  DROPPED_BYTES.store(0, std::memory_order_relaxed);
  contained([&] { try_send(ResetCommand{}); });
}

void SendToStateThread::dump(std::shared_ptr<job::CurrentJob> current_job, void (*release_lock)(void*),
                             void (*reacquire_lock)(void*), void* lock_state) noexcept {
  contained([&] {
    panics::failpoint("dump_svgs");
    auto [sender, receiver] = util::Reply<bool>::make();
    if (!try_send(
            DumpCommand{std::move(current_job), std::make_shared<util::Reply<bool>::Sender>(std::move(sender))})) {
      return;
    }
    if (release_lock) release_lock(lock_state);
    // Without the answer, the caller goes on (to the interpreter's exit,
    // often) while the state thread may still be writing the report.
    bool answered = false;
    try {
      answered = wait_for_recv<bool>(receiver, dump_wait_limit_ms()).has_value();
    } catch (...) {
      stop_using_the_interpreter_for_good();
      if (reacquire_lock) reacquire_lock(lock_state);
      throw;
    }
    if (!answered) stop_using_the_interpreter_for_good();
    if (reacquire_lock) reacquire_lock(lock_state);
  });
}

std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory() {
  auto [sender, receiver] = util::Reply<AllocatedMemory>::make();
  if (!try_send(GetCurrentAllocatedMemoryCommand{
          std::make_shared<util::Reply<AllocatedMemory>::Sender>(std::move(sender))})) {
    return std::nullopt;
  }
  return wait_for_recv<AllocatedMemory>(receiver, 10'000);
}

void SendToStateThread::abort_profiling() {
  broken_.set_broken();
  memory::NoTracking::forever(memory::prevent_tracking());
  std::lock_guard<std::mutex> g(lock_);
  state_ = Stopped{};
}

void SendToStateThread::stop_queueing() {
  std::lock_guard<std::mutex> g(lock_);
  state_ = Stopped{};
}

void SendToStateThread::shutdown() {
  memory::NoTracking guard = memory::prevent_tracking();
  {
    std::lock_guard<std::mutex> g(lock_);
    state_ = Stopped{};
  }
  const auto& config = *configuration::CONFIGURATION;
  if (const auto* child = config.child()) {
    // The parent's report cannot know what a child's full queue dropped.
    if (const DroppedEvents dropped = dropped_events(); dropped.events > 0) {
      util::write_to_program_stream(2, "=Vantelo= Process " + std::to_string(::getpid()) + ": " +
                                           std::to_string(dropped.events) + " sampled allocations (" +
                                           std::to_string(dropped.bytes >> 20) +
                                           " MiB) were not recorded: the profiler fell behind\n");
    }
    for (int polls = 0; polls < 1000 && !child->ipc_finished->load(std::memory_order_acquire); ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Reports from the allocator entry points.

namespace {
// Tells the process's threads apart: the address of the thread's own state,
// unique among the threads alive at once (a later thread may reuse it, which
// is fine: each resize starts by replacing what its thread set aside before).
uint64_t realloc_token() noexcept { return reinterpret_cast<uintptr_t>(&memory::THREAD_STATE); }
}  // namespace

void report_add_allocation(const memory::NoTracking& guard, uint64_t address, uint64_t size) noexcept {
  contained([&] { UPDATE_STATE->add_allocation(guard, address, size); });
}
void report_remove_allocation(const memory::NoTracking& guard, uint64_t address) noexcept {
  contained([&] { UPDATE_STATE->remove_allocation(guard, address); });
}
void report_realloc_start(const memory::NoTracking& guard, uint64_t address) noexcept {
  contained([&] { UPDATE_STATE->realloc_start(guard, realloc_token(), address); });
}
void report_realloc_failed(const memory::NoTracking& guard) noexcept {
  contained([&] { UPDATE_STATE->realloc_failed(guard, realloc_token()); });
}
void report_add_mmap(const memory::NoTracking& guard, uint64_t address, uint64_t length) noexcept {
  contained([&] { UPDATE_STATE->add_mmap(guard, address, length); });
}
void report_remove_mmap(const memory::NoTracking& guard, uint64_t address, uint64_t length) noexcept {
  contained([&] { UPDATE_STATE->remove_mmap(guard, address, length); });
}

}  // namespace vantelo::state_thread
