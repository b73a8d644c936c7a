#pragma once
// The messages of the parent-child socket, and their payloads (the message
// followed by the end marker 0x01).
//
//   parent -> child  RunCommandInChild<GetCurrentProcessCallstacks>:
//                    the command id (u64); the callable encodes to nothing.
//   child -> parent  MessageFromChild, variant index as u32:
//                    0 UpdateFromChild: one memory tracking command
//                    1 Response: the command id (u64), then the child's
//                      ProcessPerformanceSample
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "performance/process_sample.h"
#include "state_thread/commands.h"
#include "vantelo/util/result.h"

namespace vantelo::ipc {

// The only operation a parent asks of its children: the child's current
// Python call stacks and thread states.
struct GetCurrentProcessCallstacks {
  using Output = performance::ProcessPerformanceSample;
  // Samples the calling process with the calling thread's own
  // process-information handle (kept between requests, so that its files
  // stay open and each answer tells the CPU time used since the previous).
  Output call() const;
  // On the answering thread before its first request: the CPU time of the
  // child's threads counts from here.
  static void start_cpu_accounting();
};

struct RunCommandInChild {
  std::uint64_t command_id = 0;
  GetCurrentProcessCallstacks callable;
};

struct UpdateFromChild {
  state_thread::TrackingCommandEnum command;
};
struct Response {
  std::uint64_t command_id = 0;
  performance::ProcessPerformanceSample response;
};
using MessageFromChild = std::variant<UpdateFromChild, Response>;

std::vector<std::uint8_t> encode_request(const RunCommandInChild& request);
util::Result<RunCommandInChild> decode_request(std::span<const std::uint8_t> payload);

// Fails for the commands that never leave a process (dump, memory query).
util::Result<std::vector<std::uint8_t>> encode_message(const MessageFromChild& message);
util::Result<MessageFromChild> decode_message(std::span<const std::uint8_t> payload);

}  // namespace vantelo::ipc
