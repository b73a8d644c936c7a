/*
 * Forwards function and call-stack registrations to the state thread through the UPDATE_STATE
 * handle; the strings and line table are moved on, while the call stack is passed as the caller's
 * const reference.
 */
#include "python/announcements.h"

#include <utility>

#include "state_thread/send_to_state_thread.h"

namespace vantelo::python {

void send_register_function(uint64_t id, std::string filename, std::string function, Linetable linetable) {
  state_thread::UPDATE_STATE->register_function(FunctionId(id), std::move(filename), std::move(function),
                                                std::move(linetable));
}

void send_register_callstack(const CallstackFingerprint& fingerprint, const Callstack& callstack) {
  state_thread::UPDATE_STATE->register_callstack(fingerprint, callstack);
}

}  // namespace vantelo::python
