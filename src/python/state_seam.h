#pragma once
// The two announcements this directory makes to the memory state thread.
//
// Interim: the state thread and its UPDATE_STATE handle are not in the tree
// yet, so both functions do nothing (state_seam.cpp). They are called exactly
// where the real announcements belong, on the application thread under a
// NoTracking guard; wiring them to UPDATE_STATE.register_function /
// register_callstack is the only change needed here.
#include <cstdint>
#include <string>
#include <vector>

#include "python/callstack_types.h"

namespace vantelo::python {

struct CallstackFingerprint;

// Sent every time a code object gets its id (so possibly several times per id).
void send_register_function(uint64_t id, std::string filename, std::string function, Linetable linetable);

// Sent once per process per fingerprint, the first time it is seen.
void send_register_callstack(const CallstackFingerprint& fingerprint, const Callstack& callstack);

}  // namespace vantelo::python
