#pragma once
// The two announcements this directory makes to the memory state thread, in
// one place: the names, line table and ids of functions, and each call stack
// the first time this process sees it. Both run on the application thread
// under a NoTracking guard and never fail (the state-thread handle contains
// its own failures).
#include <cstdint>
#include <string>

#include "python/callstack_types.h"

namespace vantelo::python {

// Sent every time a code object gets its id (so possibly several times per id).
void send_register_function(uint64_t id, std::string filename, std::string function, Linetable linetable);

// Sent once per process per fingerprint, the first time it is seen.
void send_register_callstack(const CallstackFingerprint& fingerprint, const Callstack& callstack);

}  // namespace vantelo::python
