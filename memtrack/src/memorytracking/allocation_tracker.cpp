/*
 * Accounts for the bytes each call stack holds now and held at the peak. Interned stack ids index
 * the usage counters, while live heap blocks and anonymous mappings are kept per process; adding
 * or removing one moves both its stack's counter and the running total. The peak is taken lazily:
 * growth alone does not record it, so the paths that release memory call check_if_new_peak first.
 * Accounts that disagree end in fatal.
 */
#include "memorytracking/allocation_tracker.h"

#include <string>

namespace vantelo::memtrack {

// Copies pointers, not stacks: the map must not outlive the interner's own stacks.
std::unordered_map<uint32_t, const Callstack*> CallstackInterner::get_reverse_map() const {
  std::unordered_map<uint32_t, const Callstack*> out;
  out.reserve(by_id_.size());
  for (uint32_t id = 0; id < by_id_.size(); ++id) out.emplace(id, by_id_[id]);
  return out;
}

uint32_t AllocationTrackerBase::get_callstack_id(const Callstack& callstack) {
  // A newly interned stack gets a zero counter at the end, which keeps the counters indexed by id.
  return interner_.get_or_insert_id(callstack, [this](uint32_t) { current_memory_usage_.push_back(0); });
}

void AllocationTrackerBase::check_known_id(uint32_t callstack_id) const {
  if (callstack_id >= current_memory_usage_.size()) [[unlikely]] {
    fatal("unknown call stack id " + std::to_string(callstack_id));
  }
}

void AllocationTrackerBase::add_memory_usage(uint32_t callstack_id, uint64_t bytes) {
  check_known_id(callstack_id);
  uint64_t total;
  if (__builtin_add_overflow(current_allocated_bytes_, bytes, &total)) [[unlikely]] {
    fatal("attempt to add with overflow: current_allocated_bytes");
  }
  uint64_t& entry = current_memory_usage_.make_mut(callstack_id);
  // The entry is at most the total, so it cannot overflow when the total did not.
  entry += bytes;
  current_allocated_bytes_ = total;
}

void AllocationTrackerBase::remove_memory_usage(uint32_t callstack_id, uint64_t bytes) {
  check_known_id(callstack_id);
  // Both figures are checked before either changes. The stack's own counter matters too: with 100
  // bytes in total but 30 on this stack, removing 50 would wrap the counter though not the total.
  if (bytes > current_allocated_bytes_ || bytes > current_memory_usage_[callstack_id]) [[unlikely]] {
    fatal("attempt to subtract with overflow: " + std::to_string(bytes) + " bytes from call stack " +
          std::to_string(callstack_id));
  }
  current_memory_usage_.make_mut(callstack_id) -= bytes;
  current_allocated_bytes_ -= bytes;
}

void AllocationTrackerBase::check_if_new_peak() {
  // Strictly less, so when a level is reached again the earlier snapshot stays. The snapshot and
  // its total are set together, as validate() compares them.
  if (peak_allocated_bytes_ < current_allocated_bytes_) {
    peak_allocated_bytes_ = current_allocated_bytes_;
    peak_memory_usage_ = current_memory_usage_;  // shares storage: O(1)
  }
}

void AllocationTrackerBase::add_allocation(ProcessUid process, uint64_t address, uint64_t size, uint32_t callstack_id) {
  check_known_id(callstack_id);
  Allocation allocation(callstack_id, size);
  auto& allocations = current_allocations_[process];
  auto [it, inserted] = allocations.try_emplace(address, allocation);
  if (!inserted) {
    // The allocator reused an address whose release we never saw: the old
    // block is gone, so memory went down at some point before now.
    check_if_new_peak();
    // The old block is taken off its own stack at its own size. If 100 bytes of stack 3 are
    // replaced by 40 of stack 5, stack 3 loses 100, stack 5 gains 40 and the total drops by 60.
    remove_memory_usage(it->second.callstack_id, it->second.size());
    it->second = allocation;
  }
  // Charges the size as the record reports it, the same figure a later release subtracts.
  add_memory_usage(callstack_id, allocation.size());
}

std::optional<uint64_t> AllocationTrackerBase::free_allocation(ProcessUid process, uint64_t address) {
  if (auto taken = take_allocation(process, address)) return taken->size;
  return std::nullopt;
}

std::optional<AllocationTrackerBase::TakenAllocation> AllocationTrackerBase::take_allocation(ProcessUid process,
                                                                                             uint64_t address) {
  // Must come before the removal, or a peak reached since the last release would be lost.
  check_if_new_peak();
  auto& allocations = current_allocations_[process];
  auto it = allocations.find(address);
  if (it == allocations.end()) return std::nullopt;
  Allocation allocation = it->second;
  allocations.erase(it);
  uint64_t size = allocation.size();
  remove_memory_usage(allocation.callstack_id, size);
  return TakenAllocation{size, allocation.callstack_id};
}

void AllocationTrackerBase::add_anon_mmap(ProcessUid process, uint64_t address, uint64_t length,
                                          uint32_t callstack_id) {
  check_known_id(callstack_id);
  current_anon_mmaps_[process].add(address, length, callstack_id);
  add_memory_usage(callstack_id, length);
}

void AllocationTrackerBase::free_anon_mmap(ProcessUid process, uint64_t address, uint64_t length) {
  check_if_new_peak();
  // One unmapped range can cover memory from several call stacks, so each part is taken off the
  // stack it was charged to.
  for (const auto& [callstack_id, bytes] : current_anon_mmaps_[process].remove(address, length)) {
    remove_memory_usage(callstack_id, bytes);
  }
}

void AllocationTrackerBase::drop_process(ProcessUid process) {
  check_if_new_peak();
  if (auto it = current_allocations_.find(process); it != current_allocations_.end()) {
    for (const auto& [address, allocation] : it->second)
      remove_memory_usage(allocation.callstack_id, allocation.size());
    current_allocations_.erase(it);
  }
  if (auto it = current_anon_mmaps_.find(process); it != current_anon_mmaps_.end()) {
    // Removing from address 0 with the largest length empties the process's ranges and tells how
    // much to take off each stack.
    for (const auto& [callstack_id, bytes] : it->second.remove(0, UINT64_MAX)) remove_memory_usage(callstack_id, bytes);
    current_anon_mmaps_.erase(it);
  }
}

void AllocationTrackerBase::reset() {
  current_allocations_.clear();
  current_anon_mmaps_.clear();
  // The interner keeps its stacks, so ids handed out earlier must still have a counter: the size
  // stays and only the values go to zero.
  current_memory_usage_ = PersistentVector<uint64_t>(current_memory_usage_.size(), 0);
  peak_memory_usage_ = PersistentVector<uint64_t>();
  current_allocated_bytes_ = 0;
  peak_allocated_bytes_ = 0;
  validate();
}

namespace {
uint64_t sum(const PersistentVector<uint64_t>& v) {
  uint64_t total = 0;
  v.for_each([&total](size_t, uint64_t x) { total += x; });
  return total;
}
}  // namespace

// Checks that the live blocks and mappings, the per-stack counters and the running total agree,
// and that the peak snapshot adds up to the peak total. Run check_if_new_peak after any growth
// before calling this, or the first check fails. It walks every live allocation, so its cost grows
// with their number.
void AllocationTrackerBase::validate() const {
  if (!(peak_allocated_bytes_ >= current_allocated_bytes_)) {
    fatal("assertion failed: self.peak_allocated_bytes >= self.current_allocated_bytes");
  }
  uint64_t mmap_total = 0;
  for (const auto& [process, ranges] : current_anon_mmaps_) mmap_total += ranges.size();
  uint64_t heap_total = 0;
  for (const auto& [process, allocations] : current_allocations_) {
    for (const auto& [address, allocation] : allocations) heap_total += allocation.size();
  }
  if (heap_total + mmap_total != current_allocated_bytes_) {
    fatal(std::to_string(heap_total + mmap_total) + " != " + std::to_string(current_allocated_bytes_));
  }
  uint64_t current_sum = sum(current_memory_usage_);
  if (current_sum != current_allocated_bytes_) {
    fatal("assertion failed: sum of current_memory_usage == current_allocated_bytes (" + std::to_string(current_sum) +
          " != " + std::to_string(current_allocated_bytes_) + ")");
  }
  uint64_t peak_sum = sum(peak_memory_usage_);
  if (peak_sum != peak_allocated_bytes_) {
    fatal("assertion failed: sum of peak_memory_usage == peak_allocated_bytes (" + std::to_string(peak_sum) +
          " != " + std::to_string(peak_allocated_bytes_) + ")");
  }
}

AllocationTrackerBase::UsageByCallstack AllocationTrackerBase::usage_by_callstack(bool peak) {
  // Memory may have grown since the last release, so the peak is brought up to date before it is
  // read.
  if (peak) check_if_new_peak();
  const PersistentVector<uint64_t>& usage = peak ? peak_memory_usage_ : current_memory_usage_;
  UsageByCallstack out;
  out.pairs.reserve(usage.size());
  // Pairs come in ascending id order and include stacks with zero bytes. Stacks interned after the
  // peak snapshot have no entry in it.
  usage.for_each([&out](size_t id, uint64_t bytes) {
    out.pairs.emplace_back(static_cast<uint32_t>(id), bytes);
    out.total += bytes;
  });
  return out;
}

CallstackCounts AllocationTrackerBase::callstacks_for(std::span<const CallstackUsage> chosen) const {
  CallstackCounts out;
  out.reserve(chosen.size());
  for (const auto& [id, bytes] : chosen) {
    // An id the interner does not know is skipped, so the result can hold fewer entries than were
    // chosen.
    if (const Callstack* callstack = interner_.callstack(id)) out.emplace(*callstack, bytes);
  }
  return out;
}

}  // namespace vantelo::memtrack
