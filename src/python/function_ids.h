#pragma once
// Function ids: computed once per code object, announced to the state thread.
#include <cstdint>
#include <optional>
#include <string>

#include "python/callstack_types.h"

namespace vantelo::python {

// The id of (file name, function name, first line), identical in every
// process of one run; then announces the function with its line table. Sent
// every time a code object gets its id, so a function whose code object is
// created again is announced again, with the same id. Callers hold a
// NoTracking guard.
FunctionId calculate_and_register_function_id(std::string filename, std::string function, int32_t first_line,
                                              Linetable linetable);

// The extra-slot encoding: id + 1 (saturating), so an identified code object
// never holds null. 0 (null) means "no id yet".
constexpr uintptr_t function_id_to_slot(FunctionId id) {
  return id.as_u64() == UINT64_MAX ? UINT64_MAX : uintptr_t(id.as_u64() + 1);
}
constexpr std::optional<FunctionId> slot_to_function_id(uintptr_t slot) {
  if (slot == 0) return std::nullopt;
  return FunctionId(slot - 1);
}

}  // namespace vantelo::python
