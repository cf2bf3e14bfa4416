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

// With a deadline the waiting is done in poll, which can be bounded; without one the read itself
// may block.
Result<size_t> FdStream::ReadSome(char* p, size_t n) {
  if (deadline_) RETURN_IF_ERROR(WaitReadable());
  return fsutil::ReadSome(fd_, p, n, "socket");
}

// Computes the time left anew on each pass, so interrupted polls don't extend the deadline. A poll
// that times out (rc 0) loops too, and the check at the top then returns ErrDeadline.
Error FdStream::WaitReadable() {
  for (;;) {
    int ms = -1;
    if (deadline_) {
      auto left = *deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return ErrDeadline;
      // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop
      // spin. The cap keeps the value within int; a longer wait takes another pass.
      ms = int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd pf{fd_, POLLIN, 0};
    int rc = ::poll(&pf, 1, ms);
    if (rc > 0) return Error();  // readable, hung up or failed: the read tells which
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
  }
}

Result<size_t> FdStream::ReadNow(char* p, size_t n) {
  for (;;) {
    // MSG_DONTWAIT applies to this call alone, so the descriptor can stay in blocking mode for the
    // other methods.
    ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (got >= 0) return size_t(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrWouldBlock;
    return Error::FromErrno(errno, "read socket");
  }
}

Result<size_t> FdStream::WriteNow(std::string_view b) {
  for (;;) {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrWouldBlock;
    return Error::FromErrno(errno, "write socket");
  }
}

Error FdStream::WriteAll(std::string_view b) {
  while (!b.empty()) {
    ssize_t n;
    if (!notSocket_) {
      n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        // Nothing was sent, so the same bytes go round again through write(); the flag spares
        // later calls the failed send().
        notSocket_ = true;
        continue;
      }
    } else {
      n = ::write(fd_, b.data(), b.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // A send timeout set by SetWriteTimeout ends here as EAGAIN. Earlier parts of b may already
      // have gone out.
      return Error::FromErrno(errno, "write socket");
    }
    b.remove_prefix(size_t(n));
  }
  return Error();
}

bool PeerGone(int fd) {
  if (fd < 0) return false;
  // POLLIN is not requested, so waiting input doesn't wake the poll; HUP, ERR and NVAL are
  // reported unasked.
  pollfd p{fd, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && HungUp(p.revents);
}

bool HungUp(short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0; }

void SetTCPOptions(int fd) {
  int on = 1, period = 30;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return;  // not TCP
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

void SetWriteTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = time_t(timeout.count() / 1000);
  // The remainder in microseconds: 1500 ms gives 1 s and 500000 us. A zero timeout means no limit
  // to the socket.
  tv.tv_usec = suseconds_t((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<uint32_t> RandUint32() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return Error::New("pg: the random source failed");
  // Bytes 01 02 03 04 give 0x01020304. The casts come before the shifts because a byte promoted to
  // int could be shifted into the sign bit.
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace vorn::server
