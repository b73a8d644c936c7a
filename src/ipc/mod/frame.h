#pragma once
// Frames on the parent-child socket.
//
// A frame is an 8-byte header (payload length as u32, then the number of
// passed descriptors as u32, both little-endian) followed by the payload.
// The header goes out on its own write, without descriptors; descriptors
// travel with the first piece of the payload as one SCM_RIGHTS message.
// Partial writes are continued, interrupted calls retried; a write that would
// block waits for the socket (up to an optional deadline).
//
// Reading is incremental (FrameReader), so the same code serves a blocking
// socket and a non-blocking one driven by an event loop, and a frame that
// arrives in many pieces is put back together. Received descriptors are
// close-on-exec.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantelo::ipc {

inline constexpr std::size_t FRAME_HEADER_SIZE = 8;
// A payload above this is a broken peer, not a message of ours: refusing it
// keeps a bad length from turning into a huge allocation.
inline constexpr std::uint32_t MAX_PAYLOAD_SIZE = 256u << 20;
// More descriptors than one SCM_RIGHTS message may carry.
inline constexpr std::uint32_t MAX_FDS = 253;

enum class IoErrorKind { UnexpectedEof, WriteZero, ConnectionReset, BrokenPipe, TimedOut, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  static IoError from_errno(int error_number);
};

// The peer went away: its end of the connection is closed. Such errors end a
// connection quietly; any other is worth reporting.
bool is_connection_closed(const IoError& error);

struct Frame {
  std::vector<std::uint8_t> payload;
  std::vector<int> fds;  // owned by the receiver
};

class FrameReader {
 public:
  enum class Step { Frame, WouldBlock, Error };
  // Reads from `fd` until one whole frame is in (Frame, stored in *out) or
  // the socket has nothing more for now (WouldBlock, non-blocking sockets
  // only) or fails (Error, stored in *error; "could not read" when the peer
  // closed, even in the middle of a frame). A partial frame is kept for the
  // next call.
  Step read_some(int fd, Frame* out, IoError* error);

 private:
  static Step failed_read(ssize_t n, IoError* error);

  std::uint8_t header_[FRAME_HEADER_SIZE] = {};
  std::size_t header_have_ = 0;
  std::uint32_t fd_count_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t payload_have_ = 0;
  std::vector<int> fds_;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Writes one frame; on a socket that would block, waits for it to become
// writable, giving up with TimedOut at the deadline.
std::optional<IoError> write_frame(int fd, std::span<const std::uint8_t> payload, std::span<const int> fds = {},
                                   Deadline deadline = std::nullopt);

// Appends one frame without descriptors to `out`, so that several go out in
// one write_bytes; fails when the payload is too large for a frame.
std::optional<IoError> append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);
// Writes frames appended above, as write_frame does. `*sent` (when given)
// counts the bytes written, also when it fails: after a TimedOut, the rest of
// a frame begun must still be written before any other frame.
std::optional<IoError> write_bytes(int fd, std::span<const std::uint8_t> bytes, Deadline deadline = std::nullopt,
                                   std::size_t* sent = nullptr);

// The 8-byte header of a payload of `payload_len` bytes carrying `fd_count`
// descriptors.
void encode_frame_header(std::uint32_t payload_len, std::uint32_t fd_count, std::uint8_t out[FRAME_HEADER_SIZE]);

}  // namespace vantelo::ipc
