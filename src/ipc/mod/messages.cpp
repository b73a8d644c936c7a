/*
 * Turns the socket's messages into payload bytes and back, and runs the sampling request in the
 * child. Encoders and decoders must handle fields in the same order, since nothing in the payload
 * names them. Decoded values are handed out only after finish_message has accepted the whole
 * payload.
 */
#include "ipc/mod/messages.h"

namespace vantelo::ipc {

using memtrack::wire::Decoder;
using memtrack::wire::Encoder;

namespace {
// One handle per thread: start_cpu_accounting prepares the handle that call() later uses only if
// both run on the same thread.
performance::linux::ProcessInfo& answering_handle() {
  static thread_local performance::linux::ProcessInfo handle;
  return handle;
}
}  // namespace

performance::ProcessPerformanceSample GetCurrentProcessCallstacks::call() const {
  return performance::ProcessPerformanceSample::current_process(answering_handle());
}

void GetCurrentProcessCallstacks::start_cpu_accounting() { performance::start_cpu_accounting(answering_handle()); }

std::vector<std::uint8_t> encode_request(const RunCommandInChild& request) {
  Encoder e;
  e.u64(request.command_id).message_end();
  return e.take();
}

util::Result<RunCommandInChild> decode_request(std::span<const std::uint8_t> payload) {
  Decoder d(payload);
  RunCommandInChild request;
  request.command_id = d.u64();
  if (auto s = d.finish_message(); !s) return s.error();
  return request;
}

util::Result<std::vector<std::uint8_t>> encode_message(const MessageFromChild& message) {
  Encoder e;
  // The index is the alternative's position in MessageFromChild, so reordering the variant changes
  // the wire format and breaks the test for 0 in decode_message.
  e.variant(static_cast<std::uint32_t>(message.index()));
  if (const auto* update = std::get_if<UpdateFromChild>(&message)) {
    if (auto s = state_thread::encode_command(update->command, e); !s) return s.error();
  } else {
    const auto& response = std::get<Response>(message);
    e.u64(response.command_id).value(response.response);
  }
  e.message_end();
  return e.take();
}

util::Result<MessageFromChild> decode_message(std::span<const std::uint8_t> payload) {
  Decoder d(payload);
  const std::uint32_t index = d.variant(2, "MessageFromChild");
  // Stops before a badly read index can choose a branch.
  if (!d.ok()) return d.finish_message().error();
  if (index == 0) {
    std::optional<state_thread::TrackingCommandEnum> command = state_thread::decode_command(d);
    // Comes before the test of `command`, so that the decoder's own, more precise error wins.
    if (auto s = d.finish_message(); !s) return s.error();
    if (!command) return util::Error::of("undecodable tracking command");
    return MessageFromChild(UpdateFromChild{std::move(*command)});
  }
  Response response;
  response.command_id = d.u64();
  response.response = d.value<performance::ProcessPerformanceSample>();
  if (auto s = d.finish_message(); !s) return s.error();
  return MessageFromChild(std::move(response));
}

}  // namespace vantelo::ipc
