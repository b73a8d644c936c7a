#include "python/thread_stack.h"

#include <algorithm>
#include <new>

#include "memory/thread_state/thread_state.h"

namespace vantelo::python {

__thread ThreadStack* THREAD_STACK __attribute__((tls_model("initial-exec"))) = nullptr;
__thread NativeStackBounds NATIVE_STACK_BOUNDS __attribute__((tls_model("initial-exec"))) = {0, 0};

namespace {
constinit LiveLayout LIVE_LAYOUT{};
}  // namespace

void set_live_layout(const LiveLayout& layout) noexcept { LIVE_LAYOUT = layout; }
const LiveLayout& live_layout() noexcept { return LIVE_LAYOUT; }

int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const noexcept {
  const uintptr_t address = live_address_.load(std::memory_order_relaxed);
  if (address == 0) return 0;
  const LiveLayout& layout = LIVE_LAYOUT;
  switch (layout.kind) {
    case LiveLayout::Kind::ByteOffset: {
      auto value = reader.read_i32(address);
      return value.ok() ? value.value() : 0;
    }
    case LiveLayout::Kind::CodeUnitIndex: {
      auto value = reader.read_i32(address);
      // -1 (no instruction started yet) becomes -2, before the first byte.
      if (!value.ok() || value.value() < -1 || value.value() > INT32_MAX / 2) return 0;
      return value.value() * 2;
    }
    case LiveLayout::Kind::InstructionPointer: {
      auto pointer = reader.read_u64(address);
      auto code = reader.read_u64(address + static_cast<uintptr_t>(layout.code_pointer_delta));
      if (!pointer.ok() || !code.ok()) return 0;
      // Two reads of a frame that its thread may be replacing meanwhile: a
      // pointer of one frame with the code of another gives a wrong offset,
      // clamped below.
      const int64_t offset = int64_t(pointer.value() - (code.value() + layout.bytecode_offset));
      // A new frame may point one code unit before its first instruction.
      if (offset < -2 || offset > INT32_MAX) return 0;
      return int32_t(offset);
    }
  }
  return 0;
}

std::optional<FunctionId> ThreadStack::current_function_id() const noexcept {
  const uint16_t d = depth();
  if (d == 0) return std::nullopt;
  if (d - 1u >= THREAD_STACK_ENTRIES) return std::nullopt;
  return FunctionId(entries_[d - 1u].function_id.load(std::memory_order_relaxed));
}

std::optional<Callstack> ThreadStack::get_callstack(const MemoryReader& reader) const {
  const uint16_t d = depth();
  if (d == 0) return std::nullopt;
  const size_t n = std::min<size_t>(d, THREAD_STACK_ENTRIES);
  std::vector<CallSiteId> calls;
  calls.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    calls.push_back(make_call_site(entries_[i].function_id.load(std::memory_order_relaxed),
                                   entries_[i].position.load(std::memory_order_relaxed)));
  }
  if (d <= THREAD_STACK_ENTRIES)
    calls.back().line_number = LineNumberInfo::BytecodeIndex(get_current_bytecode_index(reader));
  return Callstack::from_vec(std::move(calls));
}

void ThreadStack::release() noexcept {
  // acq_rel: the last owner sees every write of the others before deleting.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    memory::NoTracking guard = memory::prevent_tracking();
    delete this;
  }
}

namespace {

void release_thread_stack(void* p) {
  if (THREAD_STACK == p) THREAD_STACK = nullptr;
  static_cast<ThreadStack*>(p)->release();
}

pthread_key_t stack_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, release_thread_stack);
    return k;
  }();
  return key;
}

}  // namespace

void record_native_stack_bounds() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  // The range excludes the guard page(s) below the stack.
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size != 0) {
    NATIVE_STACK_BOUNDS = {reinterpret_cast<uintptr_t>(low), native_stack_reserve(size)};
  }
  pthread_attr_destroy(&attr);
}

namespace {
__thread bool OUT_OF_SAMPLES __attribute__((tls_model("initial-exec"))) = false;
}  // namespace

void keep_thread_out_of_samples() noexcept { OUT_OF_SAMPLES = true; }

ThreadStack* create_thread_stack() noexcept {
  if (OUT_OF_SAMPLES) return nullptr;
  memory::NoTracking guard = memory::prevent_tracking();
  record_native_stack_bounds();
  auto* s = new (std::nothrow) ThreadStack();
  if (s == nullptr) return nullptr;
  pthread_setspecific(stack_key(), s);
  THREAD_STACK = s;
  return s;
}

void reinitialize_THREAD_STACK() noexcept {
  if (THREAD_STACK != nullptr) THREAD_STACK->reset();
}

}  // namespace vantelo::python
