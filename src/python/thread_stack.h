#pragma once
// ThreadStack: the Python call stack of one thread, kept by the frame
// evaluation hook and read without locks by other threads.
//
// Only the owning thread writes (push/pop/reset), always holding the
// interpreter lock. Any thread may read (get_callstack, current_function_id):
// readers load `depth` with acquire ordering, which pairs with the release
// store that ends every push and pop, after the entry stores. A reader may
// still see a mix of two moments of a running owner; it is never unsafe,
// because the entries never move and every frame's offset is read through
// the fault-free MemoryReader.
//
// An entry holds a frame's function id and where its live offset lies, not
// the offset itself: a frame's offset changes only while it is the innermost
// one, and below that it stays at the call it is waiting on, so reading it
// when a stack is read gives what recording it at each call would. The hook
// then does no more per call than two stores and a depth, and nothing but
// the depth when the frame returns. Where frames lie scattered in memory,
// reading each one costs too much, and the hook records the caller's offset
// as well (LiveLayout::caller_offsets_recorded).
//
// This file knows nothing of CPython: the version-specific code hands it
// plain addresses (see LivePosition).
#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "python/callstack_types.h"
#include "python/memory_reader.h"

namespace vantelo::python {

inline constexpr size_t THREAD_STACK_ENTRIES = 2000;

// Where the live bytecode offset of a frame can be read: the address of the
// frame's own position field, read as the process's LiveLayout says.
// address == 0 means none.
struct LivePosition {
  uintptr_t address = 0;
};

// How a frame's live offset is read from the address of its position field.
// One layout per process, the interpreter's.
struct LiveLayout {
  enum class Kind : uint8_t {
    // An i32 byte offset (CPython 3.8 and 3.9 `f_lasti`).
    ByteOffset,
    // An i32 index in 2-byte code units (CPython 3.10 `f_lasti`); the byte
    // offset is twice it.
    CodeUnitIndex,
    // A pointer into the frame's bytecode (CPython 3.11 and 3.12
    // `prev_instr`, 3.13 `instr_ptr`); the offset is its distance in bytes
    // from the start of the bytecode. The frame's code object pointer lies
    // `code_pointer_delta` bytes from the field, and the bytecode starts
    // `bytecode_offset` bytes into the code object.
    InstructionPointer,
  };
  Kind kind = Kind::ByteOffset;
  intptr_t code_pointer_delta = 0;
  uintptr_t bytecode_offset = 0;
  // Whether the hook records each caller's offset as it pushes a frame
  // (ThreadStack::push_recording_caller), so that readers take it from the
  // entry and read only the innermost frame live. Frames that lie scattered
  // in memory (3.8 to 3.10: heap objects) would cost the kernel one range
  // each per read; frames that lie together (3.11 on: one block of the
  // thread's frame stack) cost it one range for all.
  bool caller_offsets_recorded = false;
};

// Sets the process's layout (ByteOffset until then). The version-specific
// code sets it before it installs the frame hook, so before any frame is
// pushed; readers reach another thread's stack only through the registry of
// all threads' stacks, whose lock orders this write before their reads.
// Tests may set it again between cases.
void set_live_layout(const LiveLayout& layout) noexcept;
const LiveLayout& live_layout() noexcept;

class ThreadStack {
 public:
  struct Entry {
    std::atomic<uint64_t> function_id{UNIDENTIFIED_FUNCTION_ID.as_u64()};
    // The frame's LivePosition address.
    std::atomic<uintptr_t> live{0};
    // With caller_offsets_recorded, below the innermost entry: the byte
    // offset of the call this frame is waiting on.
    std::atomic<int32_t> caller_offset{0};
  };

  ThreadStack() = default;
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

  // Owner only: a frame starts, its live offset at `live`. Returns true when
  // the stack was empty before.
  bool push(LivePosition live, FunctionId id) noexcept {
    const uint16_t d = depth_.load(std::memory_order_relaxed);
    // The hint and the branch-free saturation keep the common path straight
    // (the frame hook runs this on every call).
    if (d < THREAD_STACK_ENTRIES) [[likely]] {
      entries_[d].function_id.store(id.as_u64(), std::memory_order_relaxed);
      entries_[d].live.store(live.address, std::memory_order_relaxed);
    }
    depth_.store(uint16_t(d + (d != UINT16_MAX)), std::memory_order_release);
    return d == 0;
  }

  // Owner only: push() for a layout with caller_offsets_recorded;
  // `caller_offset` is the current offset of the frame that calls, if any.
  bool push_recording_caller(bool has_caller, int32_t caller_offset, LivePosition live, FunctionId id) noexcept {
    const uint16_t d = depth_.load(std::memory_order_relaxed);
    // d == 0 wraps to a huge index: no caller entry.
    if (has_caller && d - 1u < THREAD_STACK_ENTRIES) [[likely]]
      entries_[d - 1u].caller_offset.store(caller_offset, std::memory_order_relaxed);
    return push(live, id);
  }

  // Owner only: the innermost frame returned. Returns true when the stack
  // has become empty.
  bool pop() noexcept {
    const uint16_t d = depth_.load(std::memory_order_relaxed);
    depth_.store(uint16_t(d - (d != 0)), std::memory_order_release);
    return d == 1;
  }

  // Owner only (or a forked child's only thread): empty.
  void reset() noexcept { depth_.store(0, std::memory_order_release); }

  uint16_t depth() const noexcept { return depth_.load(std::memory_order_acquire); }

  // The live byte offset of the innermost frame; 0 when none is recorded
  // (an empty stack, or one deeper than its entries) or the read fails.
  int32_t get_current_bytecode_index(const MemoryReader& reader) const noexcept;

  // The function id of the innermost frame, if any.
  std::optional<FunctionId> current_function_id() const noexcept;

  // Any thread. The outermost min(depth, THREAD_STACK_ENTRIES) frames, each
  // with its live offset (0 for one that cannot be read), or its recorded
  // one where the layout records them. None when the stack is empty.
  // Allocates: callers hold a NoTracking guard.
  std::optional<Callstack> get_callstack(const MemoryReader& reader) const;

  // Shared ownership between the thread and the registry of all threads'
  // stacks. A new stack holds one reference.
  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

 private:
  std::atomic<uint16_t> depth_{0};
  std::atomic<uint32_t> refs_{1};
  std::array<Entry, THREAD_STACK_ENTRIES> entries_{};
};

// The byte offsets of the frames whose live positions are at `live` (as
// the process's LiveLayout reads them), in one pass through the reader;
// 0 for each that cannot be read, has no position (0) or holds no offset of
// its code. Allocates.
std::vector<int32_t> read_live_offsets(const MemoryReader& reader, const std::vector<uintptr_t>& live);

// A counted reference to a ThreadStack.
class StackRef {
 public:
  StackRef() = default;
  explicit StackRef(ThreadStack* s) : s_(s) {
    if (s_) s_->add_ref();
  }
  StackRef(const StackRef& o) : StackRef(o.s_) {}
  StackRef(StackRef&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  StackRef& operator=(StackRef o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~StackRef() {
    if (s_) s_->release();
  }
  ThreadStack* get() const { return s_; }
  ThreadStack* operator->() const { return s_; }

 private:
  ThreadStack* s_ = nullptr;
};

// The calling thread's stack, created on first use. Trivial, initial-exec:
// reading it never allocates. The thread's own reference is dropped at
// thread exit through a pthread key destructor.
extern __thread ThreadStack* THREAD_STACK __attribute__((tls_model("initial-exec")));
static_assert(std::is_trivially_destructible_v<ThreadStack*>);

// Creates the calling thread's stack under a NoTracking guard. Null only if
// the allocation failed; the thread then runs untracked.
// Null on a thread kept out of the samples (see keep_thread_out_of_samples).
ThreadStack* create_thread_stack() noexcept;
// A profiler thread that runs Python code now and then (the state thread's
// source-line look-ups while a job runs) never gets a stack: it is not one
// of the program's threads and must not appear in their timelines.
void keep_thread_out_of_samples() noexcept;
// Whether thread `tid` called keep_thread_out_of_samples (for readers of the
// interpreter's own thread list, which lists such a thread too).
bool thread_kept_out_of_samples(pid_t tid) noexcept;

inline ThreadStack* current_thread_stack() noexcept {
  ThreadStack* s = THREAD_STACK;
  if (s != nullptr) [[likely]]
    return s;
  return create_thread_stack();
}

// In a forked child, on its only thread: the inherited stack describes the
// parent thread's frames; empty it.
void reinitialize_THREAD_STACK() noexcept;

// The native stack of the calling thread, as far as the frame hook needs it.
//
// With an evaluation hook installed every Python call recurses on the C
// stack (3.11 no longer does so on its own), so a recursion the interpreter
// allows can overflow the thread's stack. The hook refuses to start a frame
// once fewer than `reserve` bytes are left below the current frame, and
// raises RecursionError as the interpreter does at its own limit; `reserve`
// leaves room for the C code that runs between two Python frames and for the
// handling of that error.
//
// {0, 0} until recorded (create_thread_stack() records it on the thread's
// first frame): the check `sp - low < reserve` is then false, as it is for a
// frame that runs on a stack other than the thread's own (sp below `low`
// wraps to a huge difference). Trivial and initial-exec, like THREAD_STACK;
// a forked child keeps it with the stack it describes.
struct NativeStackBounds {
  uintptr_t low;
  uintptr_t reserve;
};
extern __thread NativeStackBounds NATIVE_STACK_BOUNDS __attribute__((tls_model("initial-exec")));
static_assert(std::is_trivially_destructible_v<NativeStackBounds>);

// At most this much is kept in reserve, and at most a quarter of the stack.
inline constexpr uintptr_t NATIVE_STACK_RESERVE = 256 * 1024;

// The reserve for a stack of `size` bytes.
constexpr uintptr_t native_stack_reserve(uintptr_t size) noexcept {
  return size / 4 < NATIVE_STACK_RESERVE ? size / 4 : NATIVE_STACK_RESERVE;
}

// Reads the calling thread's stack bounds (pthread_getattr_np; may allocate,
// so the caller holds a NoTracking guard). Leaves them unrecorded on failure.
void record_native_stack_bounds() noexcept;

// True when the frame that inlines this is within the reserve at the end of
// its thread's stack.
[[gnu::always_inline]] inline bool native_stack_nearly_exhausted() noexcept {
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const NativeStackBounds b = NATIVE_STACK_BOUNDS;
  return sp - b.low < b.reserve;
}

}  // namespace vantelo::python
