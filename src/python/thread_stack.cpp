#include "python/thread_stack.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

namespace {

// The bytes read around a live position field: the field itself and, for
// an instruction pointer, the frame's code-object pointer beside it.
struct LiveSpan {
  intptr_t from;  // relative to the field
  size_t size;
};

// Larger than any frame's span (two pointer fields and what lies between).
constexpr size_t MAX_LIVE_SPAN = 256;

LiveSpan live_span(const LiveLayout& layout) {
  if (layout.kind != LiveLayout::Kind::InstructionPointer) return {0, sizeof(int32_t)};
  const intptr_t delta = layout.code_pointer_delta;
  const intptr_t from = delta < 0 ? delta : 0;
  const intptr_t to = (delta < 0 ? 0 : delta) + intptr_t(sizeof(uint64_t));
  return {from, size_t(to - from)};
}

// The offset in the bytes read for one frame; `field` is where the position
// field lies within them.
int32_t decode_offset(const LiveLayout& layout, const char* field) {
  switch (layout.kind) {
    case LiveLayout::Kind::ByteOffset: {
      int32_t value;
      std::memcpy(&value, field, sizeof value);
      return value;
    }
    case LiveLayout::Kind::CodeUnitIndex: {
      int32_t value;
      std::memcpy(&value, field, sizeof value);
      // -1 (no instruction started yet) becomes -2, before the first byte.
      if (value < -1 || value > INT32_MAX / 2) return 0;
      return value * 2;
    }
    case LiveLayout::Kind::InstructionPointer: {
      uint64_t pointer, code;
      std::memcpy(&pointer, field, sizeof pointer);
      std::memcpy(&code, field + layout.code_pointer_delta, sizeof code);
      // Two fields of a frame that its thread may be replacing meanwhile: a
      // pointer of one frame with the code of another gives a wrong offset,
      // clamped below.
      const int64_t offset = int64_t(pointer - (code + layout.bytecode_offset));
      // A new frame may point one code unit before its first instruction.
      if (offset < -2 || offset > INT32_MAX) return 0;
      return int32_t(offset);
    }
  }
  return 0;
}

}  // namespace

std::vector<int32_t> read_live_offsets(const MemoryReader& reader, const std::vector<uintptr_t>& live) {
  const LiveLayout& layout = LIVE_LAYOUT;
  const LiveSpan span = live_span(layout);
  const size_t n = live.size();
  std::vector<int32_t> offsets(n, 0);
  // Frames that lie close together (3.11 on, the frames of one run of
  // calls share a block of the thread's frame stack) are read as one range:
  // the kernel's cost is mostly per range, not per byte.
  constexpr uintptr_t WINDOW = 4096;
  struct Group {
    size_t first, end;  // frames [first, end)
    uintptr_t low, high;
  };
  std::vector<Group> groups;
  for (size_t i = 0; i < n; ++i) {
    // No position (0): no group, offset 0.
    if (live[i] == 0) continue;
    const uintptr_t low = live[i] + uintptr_t(span.from);
    const uintptr_t high = low + span.size;
    if (high < low) continue;
    if (!groups.empty() && groups.back().end == i) {
      Group& g = groups.back();
      const uintptr_t joined_low = std::min(g.low, low), joined_high = std::max(g.high, high);
      if (joined_high - joined_low <= WINDOW) {
        g = {g.first, i + 1, joined_low, joined_high};
        continue;
      }
    }
    groups.push_back({i, i + 1, low, high});
  }
  size_t total = 0;
  for (const Group& g : groups) total += g.high - g.low;
  std::vector<char> bytes(total);
  std::vector<MemoryReader::Span> ranges;
  ranges.reserve(groups.size());
  for (size_t at = 0; const Group& g : groups) {
    ranges.push_back({g.low, g.high - g.low, bytes.data() + at});
    at += g.high - g.low;
  }
  std::unique_ptr<bool[]> ok(new bool[ranges.size()]);
  reader.read_each(ranges.data(), ranges.size(), ok.get());
  for (size_t k = 0; k < groups.size(); ++k) {
    const Group& g = groups[k];
    auto* base = static_cast<char*>(ranges[k].out);
    if (ok[k]) {
      for (size_t i = g.first; i < g.end; ++i) {
        if (live[i] != 0) offsets[i] = decode_offset(layout, base + (live[i] - g.low));
      }
      continue;
    }
    // Part of the range cannot be read (a frame freed and its memory
    // unmapped): frame by frame, into the same bytes.
    for (size_t i = g.first; i < g.end; ++i) {
      if (live[i] == 0) continue;
      char* field = base + (live[i] - g.low);
      const MemoryReader::Span one{live[i] + uintptr_t(span.from), span.size, field + span.from};
      bool read = false;
      reader.read_each(&one, 1, &read);
      if (read) offsets[i] = decode_offset(layout, field);
    }
  }
  return offsets;
}

int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const noexcept {
  const uint16_t d = depth();
  if (d == 0 || d > THREAD_STACK_ENTRIES) return 0;
  const uintptr_t live = entries_[d - 1u].live.load(std::memory_order_relaxed);
  if (live == 0) return 0;
  const LiveLayout& layout = LIVE_LAYOUT;
  const LiveSpan span = live_span(layout);
  if (span.size > MAX_LIVE_SPAN) return 0;
  alignas(8) char bytes[MAX_LIVE_SPAN];
  const MemoryReader::Span one{live + uintptr_t(span.from), span.size, bytes};
  bool read = false;
  reader.read_each(&one, 1, &read);
  return read ? decode_offset(layout, bytes - span.from) : 0;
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
  for (size_t i = 0; i < n; ++i)
    calls.push_back(make_call_site(entries_[i].function_id.load(std::memory_order_relaxed), 0));
  if (LIVE_LAYOUT.caller_offsets_recorded) {
    for (size_t i = 0; i + 1 < n; ++i) {
      calls[i].line_number = LineNumberInfo::BytecodeIndex(entries_[i].caller_offset.load(std::memory_order_relaxed));
    }
    // Deeper than the entries, the last one is waiting on a call too.
    calls.back().line_number = LineNumberInfo::BytecodeIndex(
        d <= THREAD_STACK_ENTRIES ? get_current_bytecode_index(reader)
                                  : entries_[n - 1].caller_offset.load(std::memory_order_relaxed));
    return Callstack::from_vec(std::move(calls));
  }
  std::vector<uintptr_t> live(n);
  for (size_t i = 0; i < n; ++i) live[i] = entries_[i].live.load(std::memory_order_relaxed);
  const std::vector<int32_t> offsets = read_live_offsets(reader, live);
  for (size_t i = 0; i < n; ++i) calls[i].line_number = LineNumberInfo::BytecodeIndex(offsets[i]);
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

// The kernel ids of the threads kept out; a handful at most (the state
// thread), never removed: a reused id of an ended one stays out, a cost
// accepted for a lock-free list.
constexpr size_t MAX_KEPT_OUT = 8;
constinit std::atomic<pid_t> KEPT_OUT[MAX_KEPT_OUT]{};
}  // namespace

void keep_thread_out_of_samples() noexcept {
  OUT_OF_SAMPLES = true;
  const pid_t tid = ::gettid();
  for (auto& slot : KEPT_OUT) {
    pid_t empty = 0;
    if (slot.load(std::memory_order_relaxed) == tid || slot.compare_exchange_strong(empty, tid)) return;
  }
}

bool thread_kept_out_of_samples(pid_t tid) noexcept {
  for (const auto& slot : KEPT_OUT) {
    if (slot.load(std::memory_order_relaxed) == tid) return true;
  }
  return false;
}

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
