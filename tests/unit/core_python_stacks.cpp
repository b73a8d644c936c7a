// The Python-free half of the call-stack tracking: ThreadStack push/pop and
// reading, fixed-seed hashing, the fingerprint registry and the registry of
// all threads' stacks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "python/fingerprint.h"
#include "python/fixed_hash.h"
#include "python/function_ids.h"
#include "python/memory_reader.h"
#include "python/thread_frames.h"
#include "python/thread_stack.h"

namespace vantelo::python {
namespace {

// A fake frame: a 3.8-style i32 offset field.
struct Frame38 {
  int32_t f_lasti = -1;
  LivePosition live() { return {reinterpret_cast<uintptr_t>(&f_lasti)}; }
};

using Sites = std::vector<std::pair<uint64_t, int32_t>>;

Sites sites(const Callstack& c) {
  Sites out;
  for (const auto& s : c.calls()) out.emplace_back(s.function.as_u64(), s.line_number.get_bytecode_index());
  return out;
}

MemoryReader reader() {
  auto r = MemoryReader::open();
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}

TEST(ThreadStack, EveryFrameIsReadAtItsLiveOffset) {
  auto stack = std::make_unique<ThreadStack>();
  MemoryReader r = reader();
  Frame38 outer, inner;
  EXPECT_TRUE(stack->push(outer.live(), FunctionId(1)));
  EXPECT_EQ(stack->get_callstack(r)->calls().size(), 1u);
  outer.f_lasti = 24;  // the call instruction
  EXPECT_FALSE(stack->push(inner.live(), FunctionId(2)));
  inner.f_lasti = 8;
  EXPECT_EQ(sites(*stack->get_callstack(r)), (Sites{{1, 24}, {2, 8}}));
  EXPECT_EQ(stack->current_function_id(), std::optional<FunctionId>(FunctionId(2)));
  EXPECT_EQ(stack->get_current_bytecode_index(r), 8);

  EXPECT_FALSE(stack->pop());
  outer.f_lasti = 30;  // the outer frame moves on
  EXPECT_EQ(sites(*stack->get_callstack(r)), (Sites{{1, 30}}));
  EXPECT_EQ(stack->get_current_bytecode_index(r), 30);
  EXPECT_TRUE(stack->pop());
  EXPECT_FALSE(stack->get_callstack(r).has_value());
  EXPECT_EQ(stack->current_function_id(), std::nullopt);
  EXPECT_EQ(stack->get_current_bytecode_index(r), 0);
  // Popping an empty stack keeps it empty and reports nothing.
  EXPECT_FALSE(stack->pop());
  EXPECT_EQ(stack->depth(), 0);
}

TEST(ThreadStack, DeepStackKeepsTheOutermostEntriesWithTheirOffsets) {
  auto stack = std::make_unique<ThreadStack>();
  MemoryReader r = reader();
  std::vector<Frame38> frames(2500);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) frames[i - 1].f_lasti = int32_t(100 + i);
    stack->push(frames[i].live(), FunctionId(i));
    const size_t depth = i + 1;
    if (depth == 2000 || depth == 2001 || depth == 2500) {
      frames[i].f_lasti = 7;
      const auto calls = sites(*stack->get_callstack(r));
      ASSERT_EQ(calls.size(), 2000u) << depth;
      EXPECT_EQ(calls.front(), (std::pair<uint64_t, int32_t>{0, 101}));
      EXPECT_EQ(calls[1000], (std::pair<uint64_t, int32_t>{1000, 1101}));
      // At exactly 2,000 the innermost is live; deeper, entry 1999 is at its
      // call into the first frame that was cut off.
      EXPECT_EQ(calls.back(), (std::pair<uint64_t, int32_t>{1999, depth == 2000 ? 7 : 2100})) << depth;
      EXPECT_EQ(stack->current_function_id(),
                depth == 2000 ? std::optional<FunctionId>(FunctionId(1999)) : std::nullopt);
    }
  }
  for (size_t i = frames.size(); i-- > 0;) EXPECT_EQ(stack->pop(), i == 0);
}

TEST(ThreadStack, DepthSaturatesAndResetEmpties) {
  auto stack = std::make_unique<ThreadStack>();
  Frame38 f;
  for (int i = 0; i < 70000; ++i) stack->push(f.live(), FunctionId(1));
  EXPECT_EQ(stack->depth(), UINT16_MAX);
  stack->reset();
  EXPECT_EQ(stack->depth(), 0);
  EXPECT_TRUE(stack->push(f.live(), FunctionId(1)));
}

// Frames are read in batches; one that cannot be read (its memory gone, or
// no position) reads as 0 and costs no other frame its offset, wherever it
// falls in a batch.
TEST(ThreadStack, AnUnreadableFrameReadsAsZeroAndTheOthersKeepTheirOffsets) {
  auto stack = std::make_unique<ThreadStack>();
  MemoryReader r = reader();
  const long page = sysconf(_SC_PAGESIZE);
  void* gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  munmap(gone, page);
  std::vector<Frame38> frames(70);
  const std::vector<size_t> unreadable = {0, 31, 32, 33, 64};
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].f_lasti = int32_t(10 + i);
    const bool bad = std::find(unreadable.begin(), unreadable.end(), i) != unreadable.end();
    LivePosition live = frames[i].live();
    if (bad) live = i == 64 ? LivePosition{} : LivePosition{reinterpret_cast<uintptr_t>(gone) + i};
    stack->push(live, FunctionId(i));
  }
  const auto calls = sites(*stack->get_callstack(r));
  ASSERT_EQ(calls.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool bad = std::find(unreadable.begin(), unreadable.end(), i) != unreadable.end();
    EXPECT_EQ(calls[i], (std::pair<uint64_t, int32_t>{i, bad ? 0 : int32_t(10 + i)})) << i;
  }
}

// Sets the process's live layout for one test and puts the default back.
class ScopedLiveLayout {
 public:
  explicit ScopedLiveLayout(const LiveLayout& layout) { set_live_layout(layout); }
  ~ScopedLiveLayout() { set_live_layout(LiveLayout{}); }
};

// 3.11-style: the live field is a pointer into the bytecode, which starts
// inside the code object the frame points to.
TEST(ThreadStack, LiveOffsetFromAPointerIntoTheBytecode) {
  auto stack = std::make_unique<ThreadStack>();
  MemoryReader r = reader();
  struct Code {
    uint64_t header[3];
    uint16_t code_units[64];
  } code_object = {};
  const uint16_t* const code = code_object.code_units;
  struct Frame311 {
    uintptr_t code;
    uintptr_t other;
    uintptr_t prev_instr;
  } frame{reinterpret_cast<uintptr_t>(&code_object), 0,
          reinterpret_cast<uintptr_t>(code - 1)};  // a new frame points before its first instruction
  const ScopedLiveLayout layout(LiveLayout{
      LiveLayout::Kind::InstructionPointer,
      static_cast<intptr_t>(offsetof(Frame311, code)) - static_cast<intptr_t>(offsetof(Frame311, prev_instr)),
      offsetof(Code, code_units)});
  stack->push({reinterpret_cast<uintptr_t>(&frame.prev_instr)}, FunctionId(9));
  EXPECT_EQ(stack->get_current_bytecode_index(r), -2);
  frame.prev_instr = reinterpret_cast<uintptr_t>(code + 21);
  EXPECT_EQ(stack->get_current_bytecode_index(r), 42);
  // A value that cannot be an offset of this code (a stale read) gives 0.
  frame.prev_instr = reinterpret_cast<uintptr_t>(code) + (uintptr_t(1) << 33);
  EXPECT_EQ(stack->get_current_bytecode_index(r), 0);
  // The pointer of one frame read with the code object of another, far
  // away: 0.
  frame.prev_instr = reinterpret_cast<uintptr_t>(code + 3);
  frame.code = reinterpret_cast<uintptr_t>(&code_object) + (uintptr_t(1) << 40);
  EXPECT_EQ(stack->get_current_bytecode_index(r), 0);
}

// 3.8 to 3.10: frame objects lie scattered, so the hook records each
// caller's offset and readers take it from the entry; only the innermost
// frame is read live, and beyond the entries the last one's recorded call.
TEST(ThreadStack, RecordedCallerOffsetsStandBelowTheInnermostFrame) {
  auto stack = std::make_unique<ThreadStack>();
  MemoryReader r = reader();
  const ScopedLiveLayout layout(LiveLayout{LiveLayout::Kind::ByteOffset, 0, 0, true});
  std::vector<Frame38> frames(2001);
  EXPECT_TRUE(stack->push_recording_caller(false, 0, frames[0].live(), FunctionId(0)));
  EXPECT_FALSE(stack->push_recording_caller(true, 24, frames[1].live(), FunctionId(1)));
  frames[0].f_lasti = 99;  // not read: entry 0's recorded offset stands
  frames[1].f_lasti = 8;
  EXPECT_EQ(sites(*stack->get_callstack(r)), (Sites{{0, 24}, {1, 8}}));
  EXPECT_FALSE(stack->pop());
  EXPECT_EQ(sites(*stack->get_callstack(r)), (Sites{{0, 99}}));  // innermost again: live
  for (size_t i = 1; i < frames.size(); ++i) {
    stack->push_recording_caller(true, int32_t(1000 + i), frames[i].live(), FunctionId(i));
  }
  const auto calls = sites(*stack->get_callstack(r));
  ASSERT_EQ(calls.size(), THREAD_STACK_ENTRIES);
  EXPECT_EQ(calls.front(), (std::pair<uint64_t, int32_t>{0, 1001}));
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, int32_t>{1999, 3000}));
}

// 3.10-style: the live field counts code units; offsets come out in bytes.
TEST(ThreadStack, LiveOffsetFromACodeUnitIndex) {
  auto stack = std::make_unique<ThreadStack>();
  MemoryReader r = reader();
  const ScopedLiveLayout layout(LiveLayout{LiveLayout::Kind::CodeUnitIndex});
  int32_t f_lasti = -1;  // a new frame has started no instruction
  stack->push({reinterpret_cast<uintptr_t>(&f_lasti)}, FunctionId(4));
  struct Row {
    int32_t f_lasti;
    int32_t byte_offset;
  };
  for (const Row& row : {Row{-1, -2}, Row{0, 0}, Row{21, 42}, Row{INT32_MAX / 2, INT32_MAX / 2 * 2},
                         // Not an index of any code (a stale read): 0.
                         Row{-7, 0}, Row{INT32_MAX / 2 + 1, 0}}) {
    f_lasti = row.f_lasti;
    EXPECT_EQ(stack->get_current_bytecode_index(r), row.byte_offset) << "f_lasti " << row.f_lasti;
  }
}

TEST(ThreadStack, LiveOffsetOfFreedMemoryReadsAsZero) {
  auto stack = std::make_unique<ThreadStack>();
  MemoryReader r = reader();
  const long page = sysconf(_SC_PAGESIZE);
  void* m = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  *static_cast<int32_t*>(m) = 77;
  stack->push({reinterpret_cast<uintptr_t>(m)}, FunctionId(1));
  EXPECT_EQ(stack->get_current_bytecode_index(r), 77);
  munmap(m, page);
  EXPECT_EQ(stack->get_current_bytecode_index(r), 0);
  EXPECT_FALSE(r.read_i32(0).ok());
}

TEST(ThreadStack, CurrentThreadStackIsPerThreadAndStable) {
  ThreadStack* mine = current_thread_stack();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(current_thread_stack(), mine);
  ThreadStack* other = nullptr;
  std::thread([&] { other = current_thread_stack(); }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
}

TEST(FunctionIds, FixedHashOfTheTripleWithUnambiguousText) {
  const FunctionId id = calculate_function_id("a.py", "f", 3);
  EXPECT_EQ(id, calculate_function_id("a.py", "f", 3));
  EXPECT_NE(id, calculate_function_id("a.py", "f", 4));
  EXPECT_NE(id, calculate_function_id("a.py", "g", 3));
  EXPECT_NE(calculate_function_id("ab", "c", 1), calculate_function_id("a", "bc", 1));
  // Registering returns the very same id.
  EXPECT_EQ(calculate_and_register_function_id("a.py", "f", 3, Linetable{}), id);
}

TEST(FunctionIds, SlotEncodingIsIdPlusOneAndSaturates) {
  EXPECT_EQ(function_id_to_slot(FunctionId(0)), 1u);
  EXPECT_EQ(slot_to_function_id(function_id_to_slot(FunctionId(41))), std::optional<FunctionId>(FunctionId(41)));
  EXPECT_EQ(function_id_to_slot(FunctionId::UNKNOWN), UINT64_MAX);
  EXPECT_EQ(slot_to_function_id(0), std::nullopt);
}

Callstack stack_of(Sites frames) {
  std::vector<CallSiteId> calls;
  for (auto [f, p] : frames) calls.push_back(make_call_site(f, p));
  return Callstack::from_vec(std::move(calls));
}

TEST(Fingerprints, CoverEveryCallSiteInOrder) {
  const auto base = callstack_fingerprint(stack_of({{1, 10}, {2, 20}}));
  EXPECT_EQ(base, callstack_fingerprint(stack_of({{1, 10}, {2, 20}})));
  EXPECT_NE(base.hash1, base.hash2);
  const Callstack variants[] = {
      stack_of({{1, 10}, {2, 21}}),          // one offset
      stack_of({{1, 11}, {2, 20}}),          // an outer offset
      stack_of({{2, 20}, {1, 10}}),          // order
      stack_of({{1, 10}}),                   // length
      stack_of({{1, 10}, {2, 20}, {3, 0}}),  // a deeper frame
      Callstack(),
  };
  for (const auto& v : variants) EXPECT_NE(callstack_fingerprint(v), base);
  // The same number as a line instead of an offset.
  const Callstack line = Callstack::from_vec({make_call_site(1, 10), {FunctionId(2), LineNumberInfo::LineNumber(20)}});
  EXPECT_NE(callstack_fingerprint(line), base);
  // Deep stacks go through the batched path.
  Sites deep(150, {5, 5});
  auto deeper = deep;
  deeper[149].second = 6;
  EXPECT_NE(callstack_fingerprint(stack_of(deep)), callstack_fingerprint(stack_of(deeper)));
}

TEST(Fingerprints, RegistryAnnouncesEachFingerprintOnce) {
  FingerprintRegistry registry;
  EXPECT_TRUE(registry.maybe_register({1, 2}));
  EXPECT_FALSE(registry.maybe_register({1, 2}));
  EXPECT_TRUE(registry.maybe_register({2, 1}));
}

TEST(Fingerprints, ThreadWithoutPythonFramesGetsTheEmptyStackOrItsNativeAttribution) {
  std::optional<CallstackFingerprint> plain, native;
  std::thread([&] { plain = get_current_thread_callstack_fingerprint(); }).join();
  EXPECT_EQ(plain, callstack_fingerprint(Callstack()));
  set_native_thread_callstack_source([] { return std::optional<Callstack>(stack_of({{77, 0}})); });
  std::thread([&] { native = get_current_thread_callstack_fingerprint(); }).join();
  set_native_thread_callstack_source(nullptr);
  EXPECT_EQ(native, callstack_fingerprint(stack_of({{77, 0}})));
}

TEST(ThreadFrames, RegistryListsThreadsInOrderAndSwapsOnRemoval) {
  CurrentPythonFrames frames;
  auto a = std::make_unique<ThreadStack>(), b = std::make_unique<ThreadStack>(), c = std::make_unique<ThreadStack>();
  Frame38 fa, fc;
  fa.f_lasti = 4;
  a->push(fa.live(), FunctionId(11));
  c->push(fc.live(), FunctionId(33));
  frames.register_thread(1, a.get());
  frames.register_thread(2, b.get());
  frames.register_thread(3, c.get());
  frames.unregister_thread(1);  // the last entry moves into the hole
  EXPECT_EQ(frames.thread_ids(), (std::vector<ThreadId>{3, 2}));
  frames.register_thread(3, a.get());  // replaces
  frames.unregister_thread(99);        // absent: nothing
  const auto stacks = frames.get_callstacks();
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_EQ(stacks[0].first, 3);
  EXPECT_EQ(sites(stacks[0].second), (Sites{{11, 4}}));
  EXPECT_EQ(stacks[1].first, 2);
  EXPECT_TRUE(stacks[1].second.calls().empty());  // empty stack
  frames.unregister_thread(3);
  frames.unregister_thread(2);
}

TEST(ThreadFrames, RegistryKeepsAStackAliveAfterItsThreadExits) {
  CurrentPythonFrames frames;
  Frame38 f;
  std::thread([&] {
    ThreadStack* s = current_thread_stack();
    s->push(f.live(), FunctionId(5));
    frames.register_current_thread(s);
  }).join();
  // The thread's own reference is gone; the registry's keeps it readable.
  const auto stacks = frames.get_callstacks();
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[0].second.calls().at(0).function, FunctionId(5));
}

// Recurses in C until the check says stop (or a depth no stack of the test
// could hold); returns the depth reached and the stack left at that point.
struct Reached {
  int depth;
  uintptr_t left;
};
[[gnu::noinline]] Reached descend(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (native_stack_nearly_exhausted() || depth > 1'000'000) {
    return {depth, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - NATIVE_STACK_BOUNDS.low};
  }
  Reached r = descend(depth + 1);
  r.depth += frame[0] * 0;
  return r;
}

TEST(NativeStack, TheCheckStopsARecursionWithTheReserveStillFree) {
  for (size_t stack_size : {size_t(256) << 10, size_t(8) << 20}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    Reached reached{};
    NativeStackBounds bounds{};
    pthread_t t;
    auto body = [](void* arg) -> void* {
      auto* out = static_cast<std::pair<Reached*, NativeStackBounds*>*>(arg);
      // Unrecorded, the check never fires: nothing is known of the stack.
      EXPECT_FALSE(native_stack_nearly_exhausted());
      record_native_stack_bounds();
      *out->second = NATIVE_STACK_BOUNDS;
      *out->first = descend(0);
      return nullptr;
    };
    std::pair<Reached*, NativeStackBounds*> out{&reached, &bounds};
    ASSERT_EQ(pthread_create(&t, &attr, body, &out), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(bounds.reserve, native_stack_reserve(stack_size)) << stack_size;
    // Stopped inside the reserve, close to its top, without overflowing.
    EXPECT_LT(reached.left, bounds.reserve) << stack_size;
    EXPECT_GT(reached.left, bounds.reserve - 4096) << stack_size;
    EXPECT_GT(reached.depth, int((stack_size - bounds.reserve) / 1024)) << stack_size;
  }
  EXPECT_EQ(native_stack_reserve(size_t(8) << 20), NATIVE_STACK_RESERVE);
  EXPECT_EQ(native_stack_reserve(size_t(64) << 10), size_t(16) << 10);
}

}  // namespace
}  // namespace vantelo::python
