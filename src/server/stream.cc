// Socket reads and writes with EINTR retries, the hang-up probe and the random secret.
#include "server/stream.h"

#include <openssl/rand.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fsutil/fsutil.h"

namespace vorn::server {

Result<size_t> FdStream::ReadSome(char* p, size_t n) {
  while (deadline_) {
    auto left = *deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return ErrDeadline;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd pf{fd_, POLLIN, 0};
    int rc = ::poll(&pf, 1, int(std::min<int64_t>(ms, 1 << 30)));
    if (rc > 0) break;  // readable, hung up or failed: read() tells which
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
  }
  return fsutil::ReadSome(fd_, p, n, "socket");
}

Error FdStream::WriteAll(std::string_view b) {
  while (!b.empty()) {
    ssize_t n;
    if (!notSocket_) {
      n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        notSocket_ = true;
        continue;
      }
    } else {
      n = ::write(fd_, b.data(), b.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write socket");
    }
    b.remove_prefix(size_t(n));
  }
  return Error();
}

bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SetTCPOptions(int fd) {
  int on = 1, period = 30;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return;  // not TCP
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

Result<uint32_t> RandUint32() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return Error::New("pg: the random source failed");
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace vorn::server
