/*
 * Moves length-prefixed frames over a stream socket. write_frame sends a header and then its
 * payload, while append_frame gathers frames in a buffer for write_bytes; both paths end in
 * send_all, which loops over partial writes and polls when the socket is full.
 * FrameReader::read_some does the reverse, holding the progress of a half-read frame in its
 * members, so a reader must stay with one stream from its start. Nothing here locks: threads that
 * share a socket for writing must serialise whole frames themselves, since one frame can take
 * several system calls.
 */
#include "ipc/mod/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantelo::ipc {

// Sorts an errno into the kinds that callers branch on; the number itself survives only in the
// message text.
IoError IoError::from_errno(int error_number) {
  IoErrorKind kind = IoErrorKind::Other;
  if (error_number == ECONNRESET) kind = IoErrorKind::ConnectionReset;
  if (error_number == EPIPE) kind = IoErrorKind::BrokenPipe;
  // Our descriptor was closed under us (a child closing every descriptor
  // before exec), perhaps with its number taken since by another file: the
  // connection is gone all the same.
  if (error_number == EBADF || error_number == ENOTSOCK) kind = IoErrorKind::ConnectionReset;
  if (error_number == ETIMEDOUT) kind = IoErrorKind::TimedOut;
  return IoError{kind, std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")"};
}

bool is_connection_closed(const IoError& error) {
  return error.kind == IoErrorKind::ConnectionReset || error.kind == IoErrorKind::BrokenPipe ||
         error.kind == IoErrorKind::UnexpectedEof;
}

void encode_frame_header(std::uint32_t payload_len, std::uint32_t fd_count, std::uint8_t out[FRAME_HEADER_SIZE]) {
  // Byte i takes bits 8*i and up, whatever the host's byte order: a payload of 300 bytes (0x12C)
  // gives 2C 01 00 00 in out[0..3].
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(payload_len >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(fd_count >> (8 * i));
  }
}

namespace {

std::uint32_t read_u32(const std::uint8_t* p) {
  // Widened before shifting: a plain p[3] would promote to a signed int, and a byte of 0x80 or
  // more shifted by 24 would not fit in it.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

IoError closed_by_peer() { return IoError{IoErrorKind::UnexpectedEof, "could not read"}; }

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Waits until `fd` is writable or the deadline passes.
std::optional<IoError> wait_writable(int fd, const Deadline& deadline) {
  for (;;) {
    // A negative timeout makes poll wait without limit, the case of no deadline.
    int timeout_ms = -1;
    if (deadline) {
      // Worked out afresh on each turn, so an interrupted poll does not extend the wait. Rounding
      // up keeps a remainder of 0.3 ms as a 1 ms wait instead of an early timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return IoError{IoErrorKind::TimedOut, "timed out waiting to send"};
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    // An error or hang-up on the socket also counts as ready here; the caller's next sendmsg then
    // reports the cause.
    if (rc > 0) return std::nullopt;
    if (rc < 0 && errno != EINTR) return IoError::from_errno(errno);
  }
}

// Sends all of `bytes`; the descriptors ride on the first successful piece.
std::optional<IoError> send_all(int fd, std::span<const std::uint8_t> bytes, std::span<const int> fds,
                                const Deadline& deadline, std::size_t* progress = nullptr) {
  std::size_t local_progress = 0;
  // Refers to the caller's counter when there is one, so the count is right on every return path,
  // failures included.
  std::size_t& sent = progress != nullptr ? *progress : local_progress;
  sent = 0;
  bool fds_sent = fds.empty();
  std::vector<char> control;
  while (sent < bytes.size()) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data() + sent), bytes.size() - sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds_sent) {
      // CMSG_SPACE includes the trailing padding and sizes the buffer; cmsg_len below takes
      // CMSG_LEN, which leaves it out, so the receiver can derive the exact descriptor count.
      control.assign(CMSG_SPACE(fds.size() * sizeof(int)), 0);
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, where SIGPIPE could end the whole
    // process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      // Even a one-byte piece has carried the descriptors across; attaching them again would give
      // the peer duplicates.
      fds_sent = true;
      continue;
    }
    if (n == 0) return IoError{IoErrorKind::WriteZero, "could not send"};
    if (errno == EINTR) continue;
    if (would_block(errno)) {
      if (auto e = wait_writable(fd, deadline)) return e;
      continue;
    }
    return IoError::from_errno(errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<IoError> write_frame(int fd, std::span<const std::uint8_t> payload, std::span<const int> fds,
                                   Deadline deadline) {
  // Checked before the first byte goes out, so a refused frame leaves the stream intact.
  if (payload.size() > MAX_PAYLOAD_SIZE || fds.size() > MAX_FDS) {
    return IoError{IoErrorKind::InvalidData, "frame too large to send"};
  }
  std::uint8_t header[FRAME_HEADER_SIZE];
  encode_frame_header(static_cast<std::uint32_t>(payload.size()), static_cast<std::uint32_t>(fds.size()), header);
  // The deadline is a point in time, so header and payload share it instead of getting a full wait
  // each.
  if (auto e = send_all(fd, header, {}, deadline)) return e;
  if (payload.empty()) return std::nullopt;
  return send_all(fd, payload, fds, deadline);
}

std::optional<IoError> append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
  // Tested before `out` is touched: on failure, the frames already gathered are unchanged.
  if (payload.size() > MAX_PAYLOAD_SIZE) return IoError{IoErrorKind::InvalidData, "frame too large to send"};
  std::uint8_t header[FRAME_HEADER_SIZE];
  encode_frame_header(static_cast<std::uint32_t>(payload.size()), 0, header);
  out.insert(out.end(), header, header + FRAME_HEADER_SIZE);
  out.insert(out.end(), payload.begin(), payload.end());
  return std::nullopt;
}

std::optional<IoError> write_bytes(int fd, std::span<const std::uint8_t> bytes, Deadline deadline, std::size_t* sent) {
  return send_all(fd, bytes, {}, deadline, sent);
}

// A read that returned `n` <= 0 (not interrupted): the peer closed, or the
// socket has nothing for now, or it failed.
FrameReader::Step FrameReader::failed_read(ssize_t n, IoError* error) {
  // errno is read below, so this must run directly after the failed call, with nothing between
  // that could overwrite it.
  if (n == 0) {
    *error = closed_by_peer();
    return Step::Error;
  }
  if (would_block(errno)) return Step::WouldBlock;
  *error = IoError::from_errno(errno);
  return Step::Error;
}

FrameReader::Step FrameReader::read_some(int fd, Frame* out, IoError* error) {
  for (;;) {
    if (header_have_ < FRAME_HEADER_SIZE) {
      // Asks for no more than the missing header bytes. Reading on into the payload with a plain
      // recv would lose the descriptors attached to its first piece.
      const ssize_t n = ::recv(fd, header_ + header_have_, FRAME_HEADER_SIZE - header_have_, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return failed_read(n, error);
      }
      header_have_ += static_cast<std::size_t>(n);
      if (header_have_ < FRAME_HEADER_SIZE) continue;
      const std::uint32_t len = read_u32(header_);
      fd_count_ = read_u32(header_ + 4);
      if (len > MAX_PAYLOAD_SIZE || fd_count_ > MAX_FDS) {
        *error = IoError{IoErrorKind::InvalidData, "frame header announces an oversized frame"};
        return Step::Error;
      }
      payload_.assign(len, 0);
      payload_have_ = 0;
      fds_.clear();
    }
    // An empty payload goes straight to delivery; a zero-length read could return 0 and pass for a
    // closed peer.
    if (payload_have_ < payload_.size()) {
      iovec iov{payload_.data() + payload_have_, payload_.size() - payload_have_};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // Descriptors come with the first piece of the payload only.
      std::vector<char> control;
      if (payload_have_ == 0 && fd_count_ > 0) {
        control.assign(CMSG_SPACE(fd_count_ * sizeof(int)), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
      }
      const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return failed_read(n, error);
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length covers the control header too: with two descriptors, 8 bytes remain after
        // subtracting CMSG_LEN(0), so count is 2.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int received;
          std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds_.push_back(received);
        }
      }
      payload_have_ += static_cast<std::size_t>(n);
      if (payload_have_ < payload_.size()) continue;
    }
    // Ownership of the descriptors passes to the caller, who has to close them. The clears and
    // zeroes below make the next call start at a fresh header.
    out->payload = std::move(payload_);
    out->fds = std::move(fds_);
    payload_.clear();
    fds_.clear();
    header_have_ = 0;
    payload_have_ = 0;
    fd_count_ = 0;
    return Step::Frame;
  }
}

}  // namespace vantelo::ipc
