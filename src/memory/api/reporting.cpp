#include "memory/api/reporting.h"

// Until the memory state thread exists, reported events have no receiver and
// are discarded, exactly as commands sent before the state thread starts are.
namespace vantelo::memory::api {

void report_add_allocation(const NoTracking&, uint64_t, uint64_t) noexcept {}
void report_remove_allocation(const NoTracking&, uint64_t) noexcept {}
void report_add_mmap(const NoTracking&, uint64_t, uint64_t) noexcept {}
void report_remove_mmap(const NoTracking&, uint64_t, uint64_t) noexcept {}

}  // namespace vantelo::memory::api
