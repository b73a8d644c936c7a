#pragma once
// The commands that carry memory events to the state thread, also across
// processes (a child forwards them to its parent over the IPC socket).
//
// Wire layout: the variant index as u32, then the structure's fields in
// declaration order (see memtrack/src/util/wire.h). DumpCommand and
// GetCurrentAllocatedMemoryCommand carry reply channels and never leave the
// process: encoding them is an error.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "memtrack/src/memorytracking/callstack.h"
#include "memtrack/src/python/linetable.h"
#include "memtrack/src/util/wire.h"
#include "util/channel.h"
#include "vantelo/util/result.h"

namespace vantelo::job {
class CurrentJob;
}

namespace vantelo::state_thread {

using memtrack::Callstack;
using memtrack::FunctionId;
using memtrack::Linetable;
using memtrack::ProcessUid;

struct CallstackFingerprint {
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;
  friend bool operator==(const CallstackFingerprint&, const CallstackFingerprint&) = default;
};

struct AllocatedMemory {
  uint64_t peak = 0;
  uint64_t current = 0;
};

struct AddAllocationCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address;
  uint64_t size;
};
struct RemoveAllocationCommand {
  ProcessUid pid;
  uint64_t address;
};
struct AddMmapCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address;
  uint64_t size;
};
struct RemoveMmapCommand {
  ProcessUid pid;
  uint64_t address;
  uint64_t size;
};
struct RegisterFunctionCommand {
  FunctionId id;
  std::string filename;
  std::string function;
  Linetable linetable;
};
struct RegisterCallstackCommand {
  CallstackFingerprint fingerprint;
  Callstack callstack;
};
struct ResetCommand {};
struct Noop {
  uint64_t value;
};
// A block that may be recorded is about to be resized by the C library,
// which may free it: its record is taken out now, before the address can be
// handed to another thread, and kept aside for the resizing thread (`token`
// tells the process's threads apart) in case the resize fails.
struct ReallocStartCommand {
  ProcessUid pid;
  uint64_t token;
  uint64_t address;
};
// The resize of the thread's last ReallocStartCommand failed: the block is
// still where it was, and its record goes back.
struct ReallocFailedCommand {
  ProcessUid pid;
  uint64_t token;
};
struct DumpCommand {
  std::shared_ptr<job::CurrentJob> current_job;
  std::shared_ptr<util::Reply<bool>::Sender> sender;
};
struct GetCurrentAllocatedMemoryCommand {
  std::shared_ptr<util::Reply<AllocatedMemory>::Sender> sender;
};
// A child process's connection has ended: it holds no memory any more.
// Issued by the parent's IPC server, never sent over the socket.
struct ProcessExitedCommand {
  ProcessUid pid;
};
// Time to consider a checkpoint of the running job (sent by the job's
// sampler about every 0.2 s); never sent over the socket.
struct CheckpointCommand {};

// Variant order is the wire index (0 to 9); the last four are local only.
using TrackingCommandEnum = std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand,
                                         RemoveMmapCommand, RegisterFunctionCommand, RegisterCallstackCommand,
                                         ResetCommand, Noop, ReallocStartCommand, ReallocFailedCommand, DumpCommand,
                                         GetCurrentAllocatedMemoryCommand, ProcessExitedCommand, CheckpointCommand>;

util::Status encode_command(const TrackingCommandEnum& command, memtrack::wire::Encoder& e);
// Rejects unknown variant indices and short payloads (sticky decoder error).
std::optional<TrackingCommandEnum> decode_command(memtrack::wire::Decoder& d);

// "AddAllocationCommand(AddAllocationCommand { pid: ..., ... })", for the trace.
std::string debug_string(const TrackingCommandEnum& command);

void encode(const CallstackFingerprint& f, memtrack::wire::Encoder& e);
CallstackFingerprint decode_fingerprint(memtrack::wire::Decoder& d);
void encode(const Linetable& l, memtrack::wire::Encoder& e);
Linetable decode_linetable(memtrack::wire::Decoder& d);

}  // namespace vantelo::state_thread
