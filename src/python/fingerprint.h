#pragma once
// Call-stack fingerprints: a 128-bit value per call stack, identical in every
// process of one run, so that allocation commands carry 16 bytes instead of
// the whole stack; each process announces a stack once, the first time it
// sees its fingerprint.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "python/callstack_types.h"
#include "util/safe_lazy.h"

namespace vantelo::python {

// Two independently seeded fixed hashes of the call sites (fixed_hash.h).
CallstackFingerprint callstack_fingerprint(const Callstack& callstack);

// Which fingerprints this process has already announced. Hashed with a
// per-process random seed (the set never leaves the process).
class FingerprintRegistry {
 public:
  FingerprintRegistry();
  // True if `fingerprint` was not present; it is present afterwards.
  bool maybe_register(const CallstackFingerprint& fingerprint);

 private:
  struct Hash {
    uint64_t seed;
    size_t operator()(const CallstackFingerprint& f) const;
  };
  std::mutex lock_;
  std::unordered_set<CallstackFingerprint, Hash> seen_;  // guarded by lock_
};

FingerprintRegistry make_fingerprint_registry();
extern util::SafeLazyWrapper<FingerprintRegistry, make_fingerprint_registry> LOCAL_PROCESS_FINGERPRINT_REGISTRY;
// In a forked child only: the child announces every stack again.
void reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();

// Fallback for a thread with no Python frame: the call stack that the
// thread-creation interposer attributes to the calling thread, if any.
// Interim: none until that interposer exists; it installs its lookup here.
using NativeThreadCallstackFn = std::optional<Callstack> (*)();
void set_native_thread_callstack_source(NativeThreadCallstackFn fn);

// The calling thread's fingerprint: its Python stack, else its native
// attribution, else the empty stack. Announces the stack when new in this
// process. Caller holds a NoTracking guard. May panic (failpoint
// "get_current_thread_callstack_fingerprint").
CallstackFingerprint get_current_thread_callstack_fingerprint();

// Makes the state-thread handle take its allocation and mapping events'
// fingerprints from get_current_thread_callstack_fingerprint().
void install_fingerprint_source();

}  // namespace vantelo::python
