#pragma once
// The allocation tracker: the model of the profiled program's live memory.
//
// It holds every live sampled heap allocation and every live anonymous
// mapping, per process, each tagged with the interned id of the call stack
// that made it; keeps the live bytes per call stack; and records the peak
// (the highest total) with a per-call-stack snapshot taken at that moment.
//
// Threading: one tracker per top-level process, created, used and dropped on
// the memory state thread only. Nothing here locks.
//
// The peak rule: the peak moves only when the current total is strictly
// greater than the recorded peak, and it is examined only just before memory
// goes down (every free and unmap, and an add that replaces a live record)
// and whenever the peak is read (combine_callstacks(true, ...), and callers
// before they read get_peak_allocated_bytes()). Growth is therefore looked at
// once, when it stops, which still catches every local maximum.
//
// Internal failures (a total overflowing or going below zero, an unknown
// call stack id, a failed validate()) go through fatal(); none is reachable
// from well-formed commands.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memorytracking/callstack.h"
#include "rangemap/range_map.h"
#include "util/fatal.h"
#include "util/persistent_vector.h"

namespace vantelo::memtrack {

// One live heap allocation in 8 bytes: the call stack id and the size, exact
// below 2 GiB and in whole MiB (rounded to nearest, top bit set) above. All
// accounting uses the decoded size, on the add as on the free, so totals stay
// consistent for rounded sizes.
struct Allocation {
  uint32_t callstack_id;
  uint32_t compressed_size;

  Allocation(uint32_t callstack_id, uint64_t size) : callstack_id(callstack_id), compressed_size(compress(size)) {}
  uint64_t size() const {
    if (compressed_size & LARGE_BIT) return uint64_t{compressed_size & ~LARGE_BIT} << 20;
    return compressed_size;
  }

  static constexpr uint32_t LARGE_BIT = 0x8000'0000u;
  static constexpr uint32_t compress(uint64_t size) {
    if (size < LARGE_BIT) return static_cast<uint32_t>(size);
    // Round to the nearest MiB without overflowing near 2^64, and saturate at
    // the largest count the 31 bits hold rather than wrapping to a small size.
    uint64_t mib = (size >> 20) + ((size >> 19) & 1);
    if (mib > ~LARGE_BIT) mib = ~LARGE_BIT;
    return static_cast<uint32_t>(mib) | LARGE_BIT;
  }
};
static_assert(sizeof(Allocation) == 8);

// Call stacks to dense u32 ids: 0, 1, 2, ... in order of first sight; an id is
// never reused or forgotten.
class CallstackInterner {
 public:
  CallstackInterner() = default;
  CallstackInterner(const CallstackInterner&) = delete;  // by_id_ points into the map
  CallstackInterner& operator=(const CallstackInterner&) = delete;

  // The id of callstack; a stack seen for the first time is copied (only
  // then), gets the next id, and on_new(id) runs before returning.
  template <class F>
  uint32_t get_or_insert_id(const Callstack& callstack, F&& on_new) {
    if (auto it = callstack_to_id_.find(callstack); it != callstack_to_id_.end()) return it->second;
    return insert(Callstack(callstack), on_new);
  }
  template <class F>
  uint32_t get_or_insert_id(Callstack&& callstack, F&& on_new) {
    if (auto it = callstack_to_id_.find(callstack); it != callstack_to_id_.end()) return it->second;
    return insert(std::move(callstack), on_new);
  }

  // id -> call stack, borrowing from the interner.
  std::unordered_map<uint32_t, const Callstack*> get_reverse_map() const;
  // The stack with this id, or nullptr.
  const Callstack* callstack(uint32_t id) const { return id < by_id_.size() ? by_id_[id] : nullptr; }
  // Number of interned stacks (also the next id).
  uint32_t size() const { return next_id_; }

 private:
  template <class F>
  uint32_t insert(Callstack&& callstack, F& on_new) {
    if (next_id_ == UINT32_MAX) fatal("call stack id space exhausted");
    uint32_t id = next_id_++;
    auto it = callstack_to_id_.emplace(std::move(callstack), id).first;
    by_id_.push_back(&it->first);  // unordered_map nodes never move
    on_new(id);
    return id;
  }

  std::unordered_map<Callstack, uint32_t> callstack_to_id_;
  std::vector<const Callstack*> by_id_;
  uint32_t next_id_ = 0;
};

// (callstack id, bytes), the unit that the flamegraph filter chooses from.
using CallstackUsage = std::pair<uint32_t, uint64_t>;
using CallstackCounts = std::unordered_map<Callstack, uint64_t>;

// Everything but the function registry; see AllocationTracker.
class AllocationTrackerBase {
 public:
  AllocationTrackerBase() = default;
  AllocationTrackerBase(const AllocationTrackerBase&) = delete;
  AllocationTrackerBase& operator=(const AllocationTrackerBase&) = delete;

  // The id of callstack, interning it (and giving it a zero usage entry) on
  // first sight.
  uint32_t get_callstack_id(const Callstack& callstack);

  // Records a heap allocation. A live record at the same address (its release
  // was never seen) is treated as released first: peak check, then its bytes
  // are subtracted, so the totals always match the records.
  void add_allocation(ProcessUid process, uint64_t address, uint64_t size, uint32_t callstack_id);
  // Removes the record at address after a peak check. Returns its decoded
  // size, or nothing (and changes nothing) when the address is not tracked.
  std::optional<uint64_t> free_allocation(ProcessUid process, uint64_t address);
  // free_allocation that also says which stack the record was charged to,
  // so that it can be put back (add_allocation with the same values gives
  // the same record).
  struct TakenAllocation {
    uint64_t size;
    uint32_t callstack_id;
  };
  std::optional<TakenAllocation> take_allocation(ProcessUid process, uint64_t address);

  // Records an anonymous mapping of exactly length bytes (0 records nothing).
  void add_anon_mmap(ProcessUid process, uint64_t address, uint64_t length, uint32_t callstack_id);
  // Releases [address, address + length) after a peak check, charging the
  // overlapping bytes of each recorded mapping to its call stack. Addresses
  // never recorded change nothing.
  void free_anon_mmap(ProcessUid process, uint64_t address, uint64_t length);

  // A process has ended: everything it still held is released (after the
  // peak check, as for any release).
  void drop_process(ProcessUid process);

  // Internal: adjust the total and the stack's entry together.
  void add_memory_usage(uint32_t callstack_id, uint64_t bytes);
  void remove_memory_usage(uint32_t callstack_id, uint64_t bytes);

  // Takes a peak snapshot (O(1)) if the current total is strictly above the
  // recorded peak; on a tie the earlier snapshot stays.
  void check_if_new_peak();

  uint64_t get_current_allocated_bytes() const { return current_allocated_bytes_; }
  // The recorded peak; call check_if_new_peak() first to include growth
  // that has not yet been followed by a free.
  uint64_t get_peak_allocated_bytes() const { return peak_allocated_bytes_; }

  // Starts a new job: forgets all allocations and mappings and zeroes all
  // figures, keeping the interned call stacks (ids stay valid) and the
  // function registry. Runs validate().
  void reset();

  // Checks the invariants; a failure is fatal:
  //   peak >= current; records (heap + mappings) sum to current;
  //   current usage sums to current; peak usage sums to peak.
  void validate() const;

  const CallstackInterner& interner() const { return interner_; }
  // Live bytes per call stack id; length = number of interned stacks.
  const PersistentVector<uint64_t>& current_memory_usage() const { return current_memory_usage_; }
  // The snapshot at the recorded peak (empty before the first peak).
  const PersistentVector<uint64_t>& peak_memory_usage() const { return peak_memory_usage_; }

  // The first steps of combine_callstacks: with peak, a peak check and the
  // peak snapshot, else current usage; as (id, bytes) pairs in id order, and
  // their sum.
  struct UsageByCallstack {
    std::vector<CallstackUsage> pairs;
    uint64_t total = 0;
  };
  UsageByCallstack usage_by_callstack(bool peak);
  // Copies of the call stacks of the chosen pairs, with their bytes.
  CallstackCounts callstacks_for(std::span<const CallstackUsage> chosen) const;

 private:
  void check_known_id(uint32_t callstack_id) const;

  PersistentVector<uint64_t> current_memory_usage_;
  PersistentVector<uint64_t> peak_memory_usage_;
  std::map<ProcessUid, std::unordered_map<uint64_t, Allocation>> current_allocations_;
  std::map<ProcessUid, RangeMap<uint32_t>> current_anon_mmaps_;
  uint64_t current_allocated_bytes_ = 0;
  uint64_t peak_allocated_bytes_ = 0;
  CallstackInterner interner_;
};

// The function registry the tracker carries (the state thread fills it);
// only a constant-time copy is needed here.
template <class FL>
concept WriteFunctionLocations = std::movable<FL> && requires(const FL& fl) {
  { fl.cheap_clone() } -> std::same_as<FL>;
};

// What combine_callstacks hands back: the stacks worth drawing with their
// bytes, and a cheap copy of the registry. The caller finishes without the
// tracker: functions.to_reader(), then the flamegraph's callstacks.
template <class FL>
struct CombinedCallstacks {
  CallstackCounts callstacks;
  FL functions;
};

template <WriteFunctionLocations FL>
class AllocationTracker : public AllocationTrackerBase {
 public:
  explicit AllocationTracker(FL functions) : functions_(std::move(functions)) {}

  FL& functions() { return functions_; }
  const FL& functions() const { return functions_; }

  // The stacks to draw for the peak (peak = true, after a peak check) or
  // for current usage. filter is the flamegraph's stack filter:
  //   std::vector<CallstackUsage> filter(std::vector<CallstackUsage> pairs, uint64_t total)
  // given every (id, bytes) pair in id order.
  template <class Filter>
  CombinedCallstacks<FL> combine_callstacks(bool peak, Filter&& filter) {
    UsageByCallstack usage = usage_by_callstack(peak);
    std::vector<CallstackUsage> chosen = filter(std::move(usage.pairs), usage.total);
    return CombinedCallstacks<FL>{callstacks_for(chosen), functions_.cheap_clone()};
  }

 private:
  FL functions_;
};

}  // namespace vantelo::memtrack
