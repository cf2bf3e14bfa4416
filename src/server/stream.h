// Byte streams of client connections: the Stream interface the protocol codecs read and
// write through, the socket stream over a file descriptor (every read and write retried on
// EINTR, writes never raise SIGPIPE), and the hang-up probe of the peer watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base.h"

namespace vorn::server {

// "server: connection closed by peer": the peer closed its side before a whole unit arrived.
inline const Error ErrPeerClosed = Error::Sentinel("server: connection closed by peer");

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one and at most n bytes into p; 0 means the peer closed the stream.
  virtual Result<size_t> ReadSome(char* p, size_t n) = 0;
  // Writes all of b (one message or one batch of messages per call).
  virtual Error WriteAll(std::string_view b) = 0;
};

// A stream over a connected socket (or pipe). Does not own the descriptor.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> ReadSome(char* p, size_t n) override;
  Error WriteAll(std::string_view b) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
  bool notSocket_ = false;  // send() refused the descriptor: plain write() from then on
};

// True when the peer of a connected socket has hung up or shut down its sending side
// (a zero-timeout poll for POLLRDHUP answering RDHUP, HUP, ERR or NVAL). Pending input does not
// count; a failed poll counts as not gone.
bool PeerGone(int fd);

// On a TCP socket: keep-alive probes after 30 s of silence, every 30 s, and no Nagle delay
// (replies are written whole, one message or one batch per write). Other sockets are left
// as they are.
void SetTCPOptions(int fd);

// Four bytes of the cryptographic random source as a big-endian number (the cancel secret).
Result<uint32_t> RandUint32();

}  // namespace vorn::server
