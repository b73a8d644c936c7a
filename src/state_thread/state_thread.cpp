// The memory state thread: applies commands to the tracker, one at a time,
// in queue order. It alone touches TrackerState.
#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "configuration/configuration.h"
#include "state_thread/send_to_state_thread.h"
#include "state_thread/tracker_state.h"
#include "util/descriptors.h"
#include "util/logging.h"

namespace vantelo::state_thread {

namespace {
std::atomic<DumpHandler> DUMP_HANDLER{nullptr};
std::atomic<CheckpointHandler> CHECKPOINT_HANDLER{nullptr};
// Written by the state thread after each command that changes the total;
// read by the sampler. Relaxed: a single figure, no data published with it.
std::atomic<std::uint64_t> TRACKED_BYTES_NOW{0};
// The highest total since the sampler last took it: raised by the state
// thread after each command, exchanged for the current total by the sampler.
// Relaxed, as above. A total written between the sampler's two loads is
// either in what it takes or left for its next tick; none is lost.
std::atomic<std::uint64_t> HIGHEST_SINCE_TAKEN{0};

void raise_highest_since_taken(std::uint64_t total) {
  std::uint64_t seen = HIGHEST_SINCE_TAKEN.load(std::memory_order_relaxed);
  while (seen < total && !HIGHEST_SINCE_TAKEN.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
}
}  // namespace

std::uint64_t tracked_bytes_now() { return TRACKED_BYTES_NOW.load(std::memory_order_relaxed); }

std::uint64_t highest_tracked_bytes_since_taken() { return HIGHEST_SINCE_TAKEN.load(std::memory_order_relaxed); }

std::uint64_t take_highest_tracked_bytes() {
  return HIGHEST_SINCE_TAKEN.exchange(TRACKED_BYTES_NOW.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void set_dump_handler(DumpHandler handler) { DUMP_HANDLER.store(handler, std::memory_order_release); }
void set_checkpoint_handler(CheckpointHandler handler) { CHECKPOINT_HANDLER.store(handler, std::memory_order_release); }

void FingerprintToCallstackId::register_id(const CallstackFingerprint& fingerprint, uint32_t id) {
  auto [it, inserted] = map_.emplace(fingerprint, id);
  VANTELO_ASSERT(inserted || it->second == id,
                 "the previous callstack id of a fingerprint must be absent or equal to the new one");
}

std::optional<uint32_t> FingerprintToCallstackId::get_callstack_id(const CallstackFingerprint& fingerprint) const {
  auto it = map_.find(fingerprint);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void TrackerState::run(TrackingCommandEnum command) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AddAllocationCommand>) {
          // An unknown fingerprint: the allocation is never tracked.
          if (auto id = fingerprint_to_callstack_id.get_callstack_id(c.callstack_fingerprint)) {
            tracker.add_allocation(c.pid, c.address, c.size, *id);
          }
        } else if constexpr (std::is_same_v<T, AddMmapCommand>) {
          if (auto id = fingerprint_to_callstack_id.get_callstack_id(c.callstack_fingerprint)) {
            tracker.add_anon_mmap(c.pid, c.address, c.size, *id);
          }
        } else if constexpr (std::is_same_v<T, RemoveAllocationCommand>) {
          (void)tracker.free_allocation(c.pid, c.address);
        } else if constexpr (std::is_same_v<T, ReallocStartCommand>) {
          if (const auto taken = tracker.take_allocation(c.pid, c.address)) {
            taken_for_realloc[{c.pid, c.token}] = TakenForRealloc{c.address, taken->size, taken->callstack_id};
          } else {
            taken_for_realloc.erase({c.pid, c.token});
          }
        } else if constexpr (std::is_same_v<T, ReallocFailedCommand>) {
          if (auto it = taken_for_realloc.find({c.pid, c.token}); it != taken_for_realloc.end()) {
            tracker.add_allocation(c.pid, it->second.address, it->second.size, it->second.callstack_id);
            taken_for_realloc.erase(it);
          }
        } else if constexpr (std::is_same_v<T, RemoveMmapCommand>) {
          tracker.free_anon_mmap(c.pid, c.address, c.size);
        } else if constexpr (std::is_same_v<T, RegisterFunctionCommand>) {
          panics::failpoint("register_function_command");
          callstack_cleanup.insert_function(c.id, c.filename, c.function, std::move(c.linetable));
          tracker.functions().add_function(c.id, c.filename, c.function);
        } else if constexpr (std::is_same_v<T, RegisterCallstackCommand>) {
          const uint32_t id = tracker.get_callstack_id(c.callstack);
          fingerprint_to_callstack_id.register_id(c.fingerprint, id);
        } else if constexpr (std::is_same_v<T, ResetCommand>) {
          tracker.reset();
        } else if constexpr (std::is_same_v<T, Noop>) {
        } else if constexpr (std::is_same_v<T, DumpCommand>) {
          panics::failpoint("dump_command");
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (DumpHandler handler = DUMP_HANDLER.load(std::memory_order_acquire)) handler(c.current_job, *this);
          if (!c.sender->send(true)) {
            util::log_error("vantelo: Notification of dumping to disk failed: receiver is gone");
          }
        } else if constexpr (std::is_same_v<T, ProcessExitedCommand>) {
          tracker.drop_process(c.pid);
          std::erase_if(taken_for_realloc, [&](const auto& entry) { return entry.first.first == c.pid; });
        } else if constexpr (std::is_same_v<T, CheckpointCommand>) {
          if (CheckpointHandler handler = CHECKPOINT_HANDLER.load(std::memory_order_acquire)) handler(*this);
        } else if constexpr (std::is_same_v<T, GetCurrentAllocatedMemoryCommand>) {
          tracker.check_if_new_peak();
          if (!c.sender->send(
                  AllocatedMemory{tracker.get_peak_allocated_bytes(), tracker.get_current_allocated_bytes()})) {
            util::log_error("vantelo: Notification of allocation size failed: receiver is gone");
          }
        }
      },
      command);
  const std::uint64_t total = tracker.get_current_allocated_bytes();
  if (std::holds_alternative<ResetCommand>(command)) {
    taken_for_realloc.clear();
    highest_total = 0;
    peak_time.reset();
    // A new job's chart starts from nothing, not from the last job's high.
    HIGHEST_SINCE_TAKEN.store(total, std::memory_order_relaxed);
  }
  if (total > highest_total) {
    highest_total = total;
    peak_time = std::chrono::steady_clock::now();
  }
  TRACKED_BYTES_NOW.store(total, std::memory_order_relaxed);
  raise_highest_since_taken(total);
}

void run_parent_state_thread(CommandChannel::Receiver receiver) {
  memory::NoTracking::forever(memory::prevent_tracking());
  // Closed however the loop ends, also when the interpreter ends this thread
  // with pthread_exit while it waits for the interpreter lock at exit.
  struct CloseOnExit {
    CommandChannel::Receiver& receiver;
    ~CloseOnExit() { receiver.close(); }
  } close_on_exit{receiver};
  try {
    panics::failpoint("run_state_thread");
    TrackerState state;
    const bool trace = configuration::CONFIGURATION->trace;
    std::deque<TrackingCommandEnum> commands;
    while (receiver.recv_all(commands)) {
      for (auto& command : commands) {
        if (trace) {
          const std::string line = "COMMAND: " + debug_string(command) + "\n";
          util::write_to_program_stream(1, line);
        }
        state.run(std::move(command));
      }
      commands.clear();
    }
  } catch (const abi::__forced_unwind&) {
    // pthread_exit (taking the interpreter lock after finalisation): the
    // unwind must go on to the thread's start.
    throw;
  } catch (...) {
    // The panic hook has marked profiling broken; the next send or wait
    // notices that this thread is gone and aborts profiling.
  }
}

}  // namespace vantelo::state_thread
