/*
 * Hashes a function's identifying fields into an id, then gives its texts and line table away to
 * the announcement.
 */
#include "python/function_ids.h"

#include <utility>

#include "python/announcements.h"
#include "python/fixed_hash.h"

namespace vantelo::python {

FunctionId calculate_and_register_function_id(std::string filename, std::string function, int32_t first_line,
                                              Linetable linetable) {
  // Computed before the send, whose moves may leave both strings empty; the line table takes no
  // part in the id.
  const FunctionId id = calculate_function_id(filename, function, first_line);
  send_register_function(id.as_u64(), std::move(filename), std::move(function), std::move(linetable));
  return id;
}

}  // namespace vantelo::python
