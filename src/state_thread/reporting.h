#pragma once
// What the allocator entry points report to the memory state thread. Each
// call catches its own failures (a failure marks profiling broken), so nothing
// unwinds into the caller of malloc. The caller holds a memory::NoTracking guard.
#include <cstdint>

#include "memory/thread_state/thread_state.h"

namespace vantelo::state_thread {

void report_add_allocation(const memory::NoTracking& guard, uint64_t address, uint64_t size) noexcept;
void report_remove_allocation(const memory::NoTracking& guard, uint64_t address) noexcept;
// Around the C library's realloc of a block that may be recorded: its record
// is taken out first (the block may be freed and its address reused by
// another thread before realloc returns), and put back if realloc fails.
void report_realloc_start(const memory::NoTracking& guard, uint64_t address) noexcept;
void report_realloc_failed(const memory::NoTracking& guard) noexcept;
void report_add_mmap(const memory::NoTracking& guard, uint64_t address, uint64_t length) noexcept;
void report_remove_mmap(const memory::NoTracking& guard, uint64_t address, uint64_t length) noexcept;

}  // namespace vantelo::state_thread
