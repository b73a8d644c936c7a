#include "python/state_seam.h"

#include "python/fingerprint.h"

namespace vantelo::python {

// Not wired yet: the memory state thread does not exist in this tree.
void send_register_function(uint64_t, std::string, std::string, Linetable) {}
void send_register_callstack(const CallstackFingerprint&, const Callstack&) {}

}  // namespace vantelo::python
