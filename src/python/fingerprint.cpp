/*
 * Reduces the calling thread's call stack to a 128-bit fingerprint and sends the full stack along
 * when this process has not yet seen that fingerprint. The stack comes from the frames source or,
 * when none is active, from the thread's ThreadStack; failing that from the native lookup, and
 * last of all it is empty. Two hashes under different fixed seeds form the value, and a
 * mutex-guarded set remembers what was announced.
 */
#include "python/fingerprint.h"

#include <sys/random.h>

#include <atomic>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "panics/panics.h"
#include "python/announcements.h"
#include "python/fixed_hash.h"
#include "python/memory_reader.h"
#include "python/stack_source.h"
#include "python/thread_stack.h"
#include "state_thread/send_to_state_thread.h"

namespace vantelo::python {

namespace {

uint64_t hash1_seed() {
  static const uint64_t s =
      seed_from_keys(0x06b8660e9fadd4f8, 0x2704ad41e3ef937a, 0x71df1b3589be8a40, 0x6509e5ede5598625);
  return s;
}
uint64_t hash2_seed() {
  static const uint64_t s =
      seed_from_keys(0x5d17d1621b46c503, 0x7dd13553b6196483, 0x1605de294b67e360, 0x2c3c066f63d9a8d0);
  return s;
}

uint64_t random_seed() {
  uint64_t seed = 0;
  // GRND_NONBLOCK fails instead of waiting for the entropy pool. A failed or short read falls back
  // to a stack address mixed with a constant.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = reinterpret_cast<uintptr_t>(&seed) ^ 0x9e3779b97f4a7c15ULL;
  }
  return seed;
}

constinit std::atomic<NativeThreadCallstackFn> NATIVE_THREAD_CALLSTACK{nullptr};

}  // namespace

CallstackFingerprint callstack_fingerprint(const Callstack& callstack) {
  return CallstackFingerprint{hash_callstack(callstack, hash1_seed()), hash_callstack(callstack, hash2_seed())};
}

size_t FingerprintRegistry::Hash::operator()(const CallstackFingerprint& f) const {
  // Feeds hash1 then hash2.
  const uint64_t words[2] = {f.hash1, f.hash2};
  return XXH3_64bits_withSeed(words, sizeof words, seed);
}

FingerprintRegistry::FingerprintRegistry() : seen_(16, Hash{random_seed()}) {}

bool FingerprintRegistry::maybe_register(const CallstackFingerprint& fingerprint) {
  std::lock_guard<std::mutex> g(lock_);
  // insert() tests and adds in one step under the lock, so when several threads bring the same new
  // stack, just one gets true.
  return seen_.insert(fingerprint).second;
}

// Built in place by the return: the mutex member makes a registry neither copyable nor movable.
FingerprintRegistry make_fingerprint_registry() { return FingerprintRegistry(); }

util::SafeLazyWrapper<FingerprintRegistry, make_fingerprint_registry> LOCAL_PROCESS_FINGERPRINT_REGISTRY;

void reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static() { LOCAL_PROCESS_FINGERPRINT_REGISTRY.reinitialize(); }

void set_native_thread_callstack_source(NativeThreadCallstackFn fn) {
  // Release pairs with the acquire load below, so what the caller set up before this store is
  // visible to the thread that calls fn.
  NATIVE_THREAD_CALLSTACK.store(fn, std::memory_order_release);
}

CallstackFingerprint get_current_thread_callstack_fingerprint() {
  panics::failpoint("get_current_thread_callstack_fingerprint");
  std::optional<Callstack> callstack;
  if (const FramesSource* frames = frames_source()) {
    callstack = frames->current_thread();
  } else if (auto reader = MemoryReader::open(); reader.ok()) {
    if (ThreadStack* stack = current_thread_stack()) callstack = stack->get_callstack(reader.value());
  }
  // Also reached when the memory reader failed to open, which is not treated as an error.
  if (!callstack) {
    if (auto native = NATIVE_THREAD_CALLSTACK.load(std::memory_order_acquire)) callstack = native();
  }
  if (!callstack) callstack = Callstack();
  const CallstackFingerprint fingerprint = callstack_fingerprint(*callstack);
  // Recorded before sending, so a stack is announced at most once even if
  // the sending fails.
  if (LOCAL_PROCESS_FINGERPRINT_REGISTRY->maybe_register(fingerprint)) send_register_callstack(fingerprint, *callstack);
  return fingerprint;
}

void install_fingerprint_source() {
  state_thread::set_fingerprint_source(
      [](const memory::NoTracking&) { return get_current_thread_callstack_fingerprint(); });
}

}  // namespace vantelo::python
