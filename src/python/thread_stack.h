#pragma once
// ThreadStack: the Python call stack of one thread, kept by the frame
// evaluation hook and read without locks by other threads.
//
// Only the owning thread writes (push/pop/update/reset), always holding the
// interpreter lock. Any thread may read (get_callstack, current_function_id):
// readers load `depth` with acquire ordering, which pairs with the release
// store that ends every push and pop, after the entry stores. A reader may
// still see a mix of two moments of a running owner; it is never unsafe,
// because the entries never move and the live offset of the innermost frame
// goes through the fault-free MemoryReader.
//
// This file knows nothing of CPython: the version-specific code hands it
// plain offsets and addresses (see LivePosition).
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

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
    // `bytecode_offset` bytes into the code object. Reading the code object
    // when the offset is read, rather than keeping the bytecode's address
    // beside the field's, spares the frame hook a store on every push and a
    // load and a store on every pop.
    InstructionPointer,
  };
  Kind kind = Kind::ByteOffset;
  intptr_t code_pointer_delta = 0;
  uintptr_t bytecode_offset = 0;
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
    // Below the innermost entry: the byte offset of the call instruction in
    // that frame. Innermost: the first line number, a placeholder that
    // readers replace by the live offset.
    std::atomic<int32_t> position{0};
  };

  ThreadStack() = default;
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

  // Owner only. `caller_position` is the caller's current offset when
  // `has_caller`. Returns true when the stack was empty before.
  bool push(bool has_caller, int32_t caller_position, LivePosition live, int32_t first_line, FunctionId id) noexcept {
    const uint16_t d = depth_.load(std::memory_order_relaxed);
    // d == 0 wraps to a huge index: no caller entry.
    // The hints and the branch-free saturation keep the common path
    // straight (the frame hook runs this on every call).
    if (has_caller && d - 1u < THREAD_STACK_ENTRIES) [[likely]] {
      entries_[d - 1u].position.store(caller_position, std::memory_order_relaxed);
    }
    if (d < THREAD_STACK_ENTRIES) [[likely]] {
      entries_[d].function_id.store(id.as_u64(), std::memory_order_relaxed);
      entries_[d].position.store(first_line < 0 ? 0 : first_line, std::memory_order_relaxed);
    }
    update_bytecode_index_pointer(live);
    depth_.store(uint16_t(d + (d != UINT16_MAX)), std::memory_order_release);
    return d == 0;
  }

  // Owner only. `caller_live` locates the caller's live offset when
  // `has_caller`. Returns true when the stack has become empty.
  bool pop(bool has_caller, LivePosition caller_live) noexcept {
    const uint16_t d = depth_.load(std::memory_order_relaxed);
    if (d > 1 && has_caller) [[likely]]
      update_bytecode_index_pointer(caller_live);
    depth_.store(uint16_t(d - (d != 0)), std::memory_order_release);
    return d == 1;
  }

  void update_bytecode_index_pointer(LivePosition live) noexcept {
    live_address_.store(live.address, std::memory_order_relaxed);
  }

  // Owner only (or a forked child's only thread): empty, no live pointer.
  void reset() noexcept {
    update_bytecode_index_pointer({});
    depth_.store(0, std::memory_order_release);
  }

  uint16_t depth() const noexcept { return depth_.load(std::memory_order_acquire); }

  // The live byte offset of the innermost frame; 0 when there is no pointer
  // or the read fails.
  int32_t get_current_bytecode_index(const MemoryReader& reader) const noexcept;

  // The function id of the innermost frame, if any.
  std::optional<FunctionId> current_function_id() const noexcept;

  // Any thread. The outermost min(depth, THREAD_STACK_ENTRIES) frames; the
  // innermost one carries the live offset only when no frame was cut off.
  // None when the stack is empty. Allocates: callers hold a NoTracking guard.
  std::optional<Callstack> get_callstack(const MemoryReader& reader) const;

  // Shared ownership between the thread and the registry of all threads'
  // stacks. A new stack holds one reference.
  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

 private:
  std::atomic<uintptr_t> live_address_{0};
  std::atomic<uint16_t> depth_{0};
  std::atomic<uint32_t> refs_{1};
  std::array<Entry, THREAD_STACK_ENTRIES> entries_{};
};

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
