// Commands, their wire form, and what the state thread does with them.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "panics/panics.h"
#include "state_thread/commands.h"
#include "state_thread/function_registry.h"
#include "state_thread/send_to_state_thread.h"
#include "state_thread/tracker_state.h"
#include "tracker_state_test_util.h"

namespace vantelo::state_thread {
namespace {

namespace wire = memtrack::wire;

using testing::register_entry_point_functions;
using testing::stack;

// EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. A command that
// fails to encode is therefore reported, and the caller still gets whatever bytes the encoder
// holds.
std::vector<uint8_t> encoded(const TrackingCommandEnum& c) {
  wire::Encoder e;
  EXPECT_TRUE(encode_command(c, e).ok());
  return e.take();
}

TEST(Commands, EverySerialisableCommandRoundTrips) {
  Linetable lt;
  lt.table = {2, 1, 4, 255};
  lt.function_line_number = 17;
  const TrackingCommandEnum cases[] = {
      AddAllocationCommand{ProcessUid{42}, {1, 2}, 0xdeadbeef, 5 << 20},
      RemoveAllocationCommand{ProcessUid{42}, 0xdeadbeef},
      AddMmapCommand{ProcessUid{7}, {3, 4}, 0x7f0000000000, 4096},
      RemoveMmapCommand{ProcessUid{7}, 0x7f0000000000, 8192},
      RegisterFunctionCommand{FunctionId(99), "a/b.py", "f", lt},
      RegisterCallstackCommand{{5, 6}, stack({{1, 10}, {2, 20}})},
      ResetCommand{},
      Noop{123},
      ReallocStartCommand{ProcessUid{3}, 0x7f00aa, 0xdeadbeef},
      ReallocFailedCommand{ProcessUid{3}, 0x7f00aa},
  };
  // Compared in two ways after decoding: by trace text, which names the field that differs, and by
  // encoding again, which also catches a difference the text would not show.
  for (const auto& c : cases) {
    auto bytes = encoded(c);
    wire::Decoder d{std::span<const uint8_t>(bytes)};
    auto back = decode_command(d);
    ASSERT_TRUE(back.has_value()) << debug_string(c);
    EXPECT_TRUE(d.finish().ok());
    EXPECT_EQ(debug_string(*back), debug_string(c));
    EXPECT_EQ(encoded(*back), bytes);
  }
  // The layout: variant index first, fields in order, little-endian.
  auto bytes = encoded(RemoveAllocationCommand{ProcessUid{1}, 2});
  // Sixteen bytes: variant index 1 in four, pid 1 in four, address 2 in eight. Reordering the
  // variants or widening a field changes these bytes, even though a round trip within one build
  // would still pass.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  // A command without fields is its four-byte index and nothing more.
  EXPECT_EQ(encoded(ResetCommand{}), (std::vector<uint8_t>{6, 0, 0, 0}));
}

TEST(Commands, DecoderRejectsUnknownVariantsAndShortPayloads) {
  // The round trip above covers ten commands, and the layout checks put its second at index 1 and
  // its seventh at 6. Index 10 is thus the first past that list; a new serialisable variant placed
  // there would need another value here.
  const std::vector<uint8_t> unknown = {10, 0, 0, 0};
  wire::Decoder d1{std::span<const uint8_t>(unknown)};
  EXPECT_FALSE(decode_command(d1).has_value());
  auto full = encoded(AddAllocationCommand{ProcessUid{42}, {1, 2}, 3, 4});
  // Cuts run from 0, the empty payload, to one byte short of the full command, so a cut inside the
  // index, between two fields and inside a field are each tried.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    std::vector<uint8_t> shorter(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    wire::Decoder d{std::span<const uint8_t>(shorter)};
    EXPECT_FALSE(decode_command(d).has_value()) << "cut at " << cut;
  }
}

// Refusal comes back as an error result, not a panic. The message is compared whole, so the
// variant's name in it is part of what callers can rely on.
TEST(Commands, LocalOnlyCommandsCannotBeEncoded) {
  wire::Encoder e;
  auto r = encode_command(DumpCommand{}, e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
  auto r2 = encode_command(GetCurrentAllocatedMemoryCommand{}, e);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message,
            "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
}

TEST(Commands, TraceTextNamesFieldsInOrder) {
  EXPECT_EQ(debug_string(AddAllocationCommand{ProcessUid{1}, {2, 3}, 4, 5}),
            "AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(1), callstack_fingerprint: "
            "CallstackFingerprint { hash1: 2, hash2: 3 }, address: 4, size: 5 })");
}

TEST(TrackerState, AllocationsNeedARegisteredFingerprint) {
  TrackerState s;
  s.run(AddAllocationCommand{ProcessUid{1}, {9, 9}, 0x1000, 2 << 20});  // unknown: dropped
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 0u);
  // Removing an address with no record must leave the total alone, not push it below zero.
  s.run(RemoveAllocationCommand{ProcessUid{1}, 0x1000});  // finds nothing
  s.run(RegisterCallstackCommand{{9, 9}, stack({{1, 0}})});
  s.run(AddAllocationCommand{ProcessUid{1}, {9, 9}, 0x1000, 2 << 20});
  s.run(AddMmapCommand{ProcessUid{1}, {9, 9}, 0x100000, 1 << 20});
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 3u << 20);
  // An unmap takes a range, not a whole mapping: 4096 bytes go from the front of the 1 MiB
  // mapping, and the remaining 1048576 - 4096 = 1044480 stay counted.
  s.run(RemoveMmapCommand{ProcessUid{1}, 0x100000, 4096});
  s.run(RemoveAllocationCommand{ProcessUid{1}, 0x1000});
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), (1u << 20) - 4096);
  // Asked for after the frees, yet the peak is still 2 MiB + 1 MiB = 3 MiB. The high point must be
  // noted before a removal lowers the total, or it would be lost here.
  s.tracker.check_if_new_peak();
  EXPECT_EQ(s.tracker.get_peak_allocated_bytes(), 3u << 20);
  s.run(ResetCommand{});
  EXPECT_EQ(s.tracker.get_peak_allocated_bytes(), 0u);
  // Fingerprints stay registered across a reset.
  s.run(AddAllocationCommand{ProcessUid{1}, {9, 9}, 0x2000, 1 << 20});
  // Exactly 1 MiB also shows that the reset cleared what was left of the earlier mapping.
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 1u << 20);
}

// A full queue (the state thread behind): an allocation waits and is then
// dropped and counted, a free waits and is queued all the same, a
// registration is queued at once; what reaches the tracker leaves no block
// that looks live.
TEST(SendToStateThread, AFullQueueDropsAllocationsButNeverReleases) {
  // Room for two commands, which the registration and the first allocation fill. Nothing receives
  // until recv_all below, so a send that waits for room waits in vain.
  auto [sender, receiver] = CommandChannel::make(2);
  // The counters outlive a single test, so the checks below compare against this starting value
  // instead of zero.
  const DroppedEvents before = dropped_events();
  ASSERT_TRUE(send_with_overflow(sender, RegisterCallstackCommand{{9, 9}, stack({{1, 0}})}));
  ASSERT_TRUE(send_with_overflow(sender, AddAllocationCommand{ProcessUid{1}, {9, 9}, 0x1000, 2 << 20}));
  ASSERT_TRUE(sender.is_full());

  const auto start = std::chrono::steady_clock::now();
  // The send still reports success when the allocation is dropped; the loss shows only in the
  // counters, here one event and 3 MiB.
  ASSERT_TRUE(send_with_overflow(sender, AddAllocationCommand{ProcessUid{1}, {9, 9}, 0x2000, 3 << 20}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, OVERFLOW_PATIENCE) << "dropped without waiting for room";
  EXPECT_EQ(dropped_events().events, before.events + 1);
  EXPECT_EQ(dropped_events().bytes, before.bytes + (3 << 20));
  ASSERT_TRUE(send_with_overflow(sender, AddMmapCommand{ProcessUid{1}, {9, 9}, 0x100000, 1 << 20}));
  EXPECT_EQ(dropped_events().events, before.events + 2);

  // The first two release blocks whose additions were just dropped, so the tracker will find no
  // record for them. The last releases the 2 MiB block that did get in; losing it would leave that
  // block looking live for good.
  for (const TrackingCommandEnum& c : {TrackingCommandEnum(RemoveAllocationCommand{ProcessUid{1}, 0x2000}),
                                       TrackingCommandEnum(RemoveMmapCommand{ProcessUid{1}, 0x100000, 1 << 20}),
                                       TrackingCommandEnum(RegisterCallstackCommand{{8, 8}, stack({{2, 0}})}),
                                       TrackingCommandEnum(RemoveAllocationCommand{ProcessUid{1}, 0x1000})}) {
    ASSERT_TRUE(send_with_overflow(sender, c));
  }
  EXPECT_EQ(dropped_events().events, before.events + 2) << "a release or a registration was dropped";

  std::deque<TrackingCommandEnum> queued;
  ASSERT_TRUE(receiver.recv_all(queued));
  // Two from before the queue filled plus the four just sent, well past the capacity of 2.
  EXPECT_EQ(queued.size(), 6u);
  TrackerState s;
  for (auto& c : queued) s.run(std::move(c));
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 0u);
  s.tracker.check_if_new_peak();
  // The peak holds the 2 MiB block alone: the dropped 3 MiB and 1 MiB never reached the tracker,
  // which is why they are counted separately.
  EXPECT_EQ(s.tracker.get_peak_allocated_bytes(), 2u << 20);

  // With room again, nothing is dropped.
  ASSERT_TRUE(send_with_overflow(sender, AddAllocationCommand{ProcessUid{1}, {9, 9}, 0x3000, 1 << 20}));
  EXPECT_EQ(dropped_events().events, before.events + 2);
}

// A resize start takes the old address's record out and sets it aside under the process and
// thread; a failure from the same thread puts it back. Between the two, the block does not count
// towards the total.
TEST(TrackerState, AResizedBlocksRecordComesBackOnlyIfTheResizeFailed) {
  TrackerState s;
  s.run(RegisterCallstackCommand{{1, 1}, stack({{1, 0}})});
  s.run(RegisterCallstackCommand{{2, 2}, stack({{2, 0}})});
  const ProcessUid pid{1};
  s.run(AddAllocationCommand{pid, {1, 1}, 0x1000, 4 << 20});
  // Failed: the record is back, on its own stack.
  s.run(ReallocStartCommand{pid, 7, 0x1000});
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 0u);
  s.run(ReallocFailedCommand{pid, 7});
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 4u << 20);
  // The total alone would not show a record restored under the wrong stack, so the first
  // registered stack's own usage is checked too.
  EXPECT_EQ(s.tracker.current_memory_usage()[0], 4u << 20);
  // Moved: another thread is handed the old address and records it before
  // the next resize of thread 7 fails; neither record is disturbed by what
  // thread 7 set aside earlier.
  s.run(ReallocStartCommand{pid, 7, 0x1000});
  s.run(AddAllocationCommand{pid, {2, 2}, 0x1000, 1 << 20});
  s.run(AddAllocationCommand{pid, {1, 1}, 0x9000, 5 << 20});
  // This start finds no record, but must still clear the 4 MiB that thread 7 set aside before.
  // Otherwise the failure below would put that back at 0x1000, over the other thread's block, and
  // the total would not be 1 + 5 = 6 MiB.
  s.run(ReallocStartCommand{pid, 7, 0x5000});  // a block never recorded
  s.run(ReallocFailedCommand{pid, 7});
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 6u << 20);
  // A process that ends leaves nothing set aside.
  s.run(ReallocStartCommand{pid, 8, 0x9000});
  // The exit must clear both the live 1 MiB at 0x1000 and the 5 MiB set aside for thread 8, so the
  // late failure has nothing to restore.
  s.run(ProcessExitedCommand{pid});
  s.run(ReallocFailedCommand{pid, 8});
  EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 0u);
}

// Allocations name their stack by fingerprint alone, so letting one point at a second stack would
// credit bytes to the wrong code. Repeating the same pair is harmless; a different stack panics.
TEST(TrackerState, AFingerprintCannotChangeItsCallstack) {
  TrackerState s;
  s.run(RegisterCallstackCommand{{1, 1}, stack({{1, 0}})});
  s.run(RegisterCallstackCommand{{1, 1}, stack({{1, 0}})});  // same id: fine
  EXPECT_THROW(s.run(RegisterCallstackCommand{{1, 1}, stack({{2, 0}})}), panics::Panic);
}

TEST(TrackerState, MemoryQueryAnswersPeakAndCurrent) {
  TrackerState s;
  s.run(RegisterCallstackCommand{{1, 1}, stack({})});
  s.run(AddAllocationCommand{ProcessUid{1}, {1, 1}, 0x10, 3 << 20});
  auto [sender, receiver] = util::Reply<AllocatedMemory>::make();
  // The command runs on this thread, so the answer is ready before the wait starts and the timeout
  // merely bounds a failure. No peak check comes first: the answer itself must count the live 3
  // MiB towards the peak.
  s.run(GetCurrentAllocatedMemoryCommand{std::make_shared<util::Reply<AllocatedMemory>::Sender>(std::move(sender))});
  std::optional<AllocatedMemory> m;
  ASSERT_EQ(receiver.wait(std::chrono::milliseconds(100), &m), util::Reply<AllocatedMemory>::Receiver::Outcome::Value);
  EXPECT_EQ(m->peak, 3u << 20);
  EXPECT_EQ(m->current, 3u << 20);
}

TEST(FunctionRegistry, EntryPointCutAndLines) {
  TrackerState s;
  const Linetable lt = register_entry_point_functions(s);
  using Frames = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    Callstack in;
    std::optional<Frames> out;  // nothing: the stack is not drawn
  } cases[] = {
      // Cut at the entry point, which goes too.
      {stack({{1, 0}, {2, 0}, {3, 2}}), Frames{{3, 11}}},
      // Twice: at the innermost (a cell the notebook magic runs inside the
      // kernel the launcher runs).
      {stack({{1, 0}, {2, 0}, {3, 2}, {2, 0}, {3, 0}}), Frames{{3, 10}}},
      // No entry point: whole; no table or no line: 0.
      {stack({{1, 0}, {3, 0}, {4, 5}}), Frames{{1, 0}, {3, 10}, {4, 0}}},
      // The entry point's own work, with nothing of the program's inside.
      {stack({{1, 0}, {2, 0}}), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Callstack> out = s.callstack_cleanup.cleanup(c.in);
    // Fatal on a mismatch, because the code below dereferences both optionals once it knows that
    // out has a value.
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (!out) continue;
    Frames got;
    for (const auto& call : out->calls()) got.push_back({call.function.as_u64(), call.line_number.get_line_number()});
    EXPECT_EQ(got, *c.out);
  }
  // Re-registration keeps the later names; unknown ids read UNKNOWN.
  s.run(RegisterFunctionCommand{FunctionId(3), "user2.py", "g", lt});
  // The clone is a snapshot: it must show the second registration of function 3, made before it,
  // and not the third, made after it.
  auto clone = s.tracker.functions().cheap_clone();
  s.run(RegisterFunctionCommand{FunctionId(3), "user3.py", "h", lt});  // the clone is not affected
  auto reader = std::move(clone).to_reader();
  auto loc = reader.get_function_and_filename_and_display_filename(FunctionId(3));
  EXPECT_EQ(loc.function_name, "g");
  EXPECT_EQ(loc.display_filename, "user2.py");
  EXPECT_EQ(reader.get_function_and_filename_and_display_filename(FunctionId(77)).filename, "UNKNOWN");
}

// Without a running state thread, sends still report success, so callers carry on as usual, while
// a memory query gives no value instead of waiting for an answer.
TEST(SendToStateThread, CommandsBeforeStartAndAfterAbortAreDiscarded) {
  panics::ProfilingBroken broken;
  SendToStateThread handle(broken);
  EXPECT_TRUE(handle.try_send(ResetCommand{}));
  EXPECT_FALSE(handle.is_tracking());
  EXPECT_FALSE(handle.get_current_allocated_memory().has_value());
  std::thread t([&] {
    handle.abort_profiling();
    EXPECT_TRUE(broken.is_broken());
    EXPECT_TRUE(handle.try_send(ResetCommand{}));
  });
  // The thread uses handle and broken by reference, so it has to finish before they go out of
  // scope.
  t.join();
}

}  // namespace
}  // namespace vantelo::state_thread
