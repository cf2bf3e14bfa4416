// Byte streams of client connections: the Stream interface the protocol codecs read and
// write through, the socket stream over a file descriptor (every read and write retried on
// EINTR, writes never raise SIGPIPE), and the hang-up probe of the peer watcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/base.h"

namespace vorn::server {

// "server: connection closed by peer": the peer closed its side before a whole unit arrived.
inline const Error ErrPeerClosed = Error::Sentinel("server: connection closed by peer");
// "server: read deadline passed": no byte arrived before the stream's read deadline.
inline const Error ErrDeadline = Error::Sentinel("server: read deadline passed");

// A read without waiting found nothing to read.
inline const Error ErrWouldBlock = Error::Sentinel("server: no input yet");

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one and at most n bytes into p; 0 means the peer closed the stream.
  virtual Result<size_t> ReadSome(char* p, size_t n) = 0;
  // Writes all of b (one message or one batch of messages per call).
  virtual Error WriteAll(std::string_view b) = 0;
};

// A stream over a connected socket (or pipe). Does not own the descriptor. Reads go through
// fsutil's I/O layer; writes use send(MSG_NOSIGNAL) so that a vanished peer is an error, not
// a signal.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> ReadSome(char* p, size_t n) override;
  Error WriteAll(std::string_view b) override;
  int Fd() const { return fd_; }
  // Reads waiting past the deadline fail with ErrDeadline; none means wait for ever.
  void SetReadDeadline(Deadline at) { deadline_ = at; }
  // Waits until a read would not block (input, end of input or an error), within the read
  // deadline.
  Error WaitReadable();
  // Reads what is there without waiting: 0 at the end of input, ErrWouldBlock when nothing
  // has arrived.
  Result<size_t> ReadNow(char* p, size_t n);
  // Writes what fits without waiting (at least one byte), ErrWouldBlock when nothing does.
  Result<size_t> WriteNow(std::string_view b);

 private:
  int fd_;
  Deadline deadline_;
  bool notSocket_ = false;  // send() refused the descriptor: plain write() from then on
};

// True when the peer of a connected socket has hung up or shut down its sending side
// (a zero-timeout poll for POLLRDHUP answering RDHUP, HUP, ERR or NVAL). Pending input does not
// count; a failed poll counts as not gone.
bool PeerGone(int fd);
// The revents of such a poll say the peer is gone.
bool HungUp(short revents);

// On a TCP socket: keep-alive probes after 30 s of silence, every 30 s, and no Nagle delay
// (replies are written whole, one message or one batch per write). Other sockets are left
// as they are.
void SetTCPOptions(int fd);

// A write to the socket that makes no progress for this long fails (SO_SNDTIMEO), so a
// client that stops reading cannot hold a thread, and the lock it writes under, for ever.
inline constexpr std::chrono::seconds kWriteTimeout{60};
void SetWriteTimeout(int fd, std::chrono::milliseconds timeout);

// Four bytes of the cryptographic random source as a big-endian number (the cancel secret).
Result<uint32_t> RandUint32();

}  // namespace vorn::server
