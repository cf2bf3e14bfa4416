// The waiter of connections before their first start-up packet: an epoll set in edge-triggered
// mode (each arrival of bytes wakes it once), the deadlines in a heap, an eventfd to wake it
// for shut-down.
//
// A start-up packet opens with its length, a 32-bit big-endian count that includes itself;
// the connection is handed on once that many bytes sit in its socket buffer (FIONREAD), or at
// once when the count is outside what a start-up packet may be (the codec then refuses it).
// The first SSLRequest (8 bytes: the length 8, then the code 80877103) is taken here and
// answered with one byte; after 'S' the TLS handshake runs without blocking and the packet's
// bytes are counted as the session decrypts them, read ahead for the connection's thread.
#include "server/pg_waiting.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "server/pg_wire.h"

namespace vorn::server {

firstPacket firstPacketState(int fd, bool hungUp) {
  unsigned char head[4];
  ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return firstPacket::Gone;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return hungUp ? firstPacket::Gone : firstPacket::Wait;
    }
    return firstPacket::Gone;
  }
  if (n < 4) return hungUp ? firstPacket::Gone : firstPacket::Wait;
  const uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (len < 8 || len > 4 + kMaxStartupBody) return firstPacket::Ready;
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) return firstPacket::Ready;  // the thread's read decides
  if (uint32_t(avail) >= len) return firstPacket::Ready;
  return hungUp ? firstPacket::Gone : firstPacket::Wait;
}

namespace {

uint32_t be32At(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Whether the socket's next bytes are a whole SSLRequest (read without taking them).
bool sslRequestNext(int fd) {
  unsigned char head[8];
  ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  return n == 8 && be32At(head) == 8 && be32At(head + 4) == kSSLRequestCode;
}

}  // namespace

firstPacket firstPacketState(TLSStream& tls, bool hungUp) {
  Result<std::string_view> held = tls.ReadAhead(4);
  if (!held) return firstPacket::Gone;
  if (held->size() < 4) return hungUp ? firstPacket::Gone : firstPacket::Wait;
  const uint32_t len = be32At(reinterpret_cast<const unsigned char*>(held->data()));
  if (len < 8 || len > 4 + kMaxStartupBody) return firstPacket::Ready;
  held = tls.ReadAhead(len);
  if (!held) return firstPacket::Gone;
  if (held->size() >= len) return firstPacket::Ready;
  return hungUp ? firstPacket::Gone : firstPacket::Wait;
}

firstPacket startupWaiter::advance(pendingLogin& p, bool hungUp) {
  for (;;) {
    if (p.tls) {
      Result<TLSStream::Progress> step = p.tls->Advance();
      if (!step) return firstPacket::Gone;
      if (*step == TLSStream::Progress::WantRead) return hungUp ? firstPacket::Gone : firstPacket::Wait;
      if (*step == TLSStream::Progress::WantWrite) return firstPacket::Wait;
      const firstPacket state = firstPacketState(*p.tls, hungUp);
      if (state == firstPacket::Ready) p.tls->Settle();
      return state;
    }
    const firstPacket state = firstPacketState(p.fd, hungUp);
    if (state != firstPacket::Ready || p.sslAnswered || !sslRequestNext(p.fd)) return state;
    unsigned char request[8];
    if (::recv(p.fd, request, sizeof request, MSG_DONTWAIT) != ssize_t(sizeof request)) return firstPacket::Gone;
    const char answer = tls_ ? 'S' : 'N';
    if (::send(p.fd, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) return firstPacket::Gone;
    p.sslAnswered = true;
    if (tls_) {
      Result<std::unique_ptr<TLSStream>> s = tls_->Accept(p.fd);
      if (!s) return firstPacket::Gone;
      p.tls = std::move(*s);
    }
    // The client may have sent its next bytes already: look at them at once (the edge that
    // announced them has passed).
  }
}

Error startupWaiter::Start(std::shared_ptr<TLSConfig> tls) {
  MutexLock lk(mu_);
  if (epfd_ >= 0) return {};
  tls_ = std::move(tls);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Errorf("pg: epoll_create1: {}", std::strerror(errno));
  int wk = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wk < 0) {
    int e = errno;
    ::close(ep);
    return Errorf("pg: eventfd: {}", std::strerror(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wk, &ev) != 0) {
    int e = errno;
    ::close(ep);
    ::close(wk);
    return Errorf("pg: epoll_ctl: {}", std::strerror(e));
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    ::close(ep);
    ::close(wk);
    return Error::New(e.what());
  }
  epfd_ = ep;
  wakeFd_ = wk;
  stopping_ = false;
  return {};
}

void startupWaiter::Add(pendingLogin p) {
  {
    MutexLock lk(mu_);
    if (epfd_ >= 0 && !stopping_ && !refusing_) {
      const uint64_t id = nextID_++;
      epoll_event ev{};
      // Room to write matters only to a handshake whose reply did not fit at once.
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = id;
      const int fd = p.fd;
      const auto deadline = p.deadline;
      // In the set before the epoll can report it: the waiter looks the id up there.
      waiting_.emplace(id, std::make_unique<pendingLogin>(std::move(p)));
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        deadlines_.emplace(deadline, id);
        if (deadline < sleepUntil_) {  // the waiter sleeps past it: it is to wake sooner
          sleepUntil_ = deadline;
          wake();
        }
        return;
      }
      p = std::move(*waiting_.find(id)->second);
      waiting_.erase(id);
    }
  }
  drop(std::move(p));
}

void startupWaiter::Refuse() {
  MutexLock lk(mu_);
  refusing_ = true;
  if (epfd_ >= 0) wake();
}

void startupWaiter::Stop() {
  {
    MutexLock lk(mu_);
    if (epfd_ < 0) return;
    stopping_ = true;
    wake();
  }
  if (thread_.joinable()) thread_.join();
  MutexLock lk(mu_);
  ::close(epfd_);
  ::close(wakeFd_);
  epfd_ = wakeFd_ = -1;
}

int startupWaiter::Waiting() const {
  MutexLock lk(mu_);
  return int(waiting_.size());
}

void startupWaiter::wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the waiter
}

bool startupWaiter::takeLocked(uint64_t id, pendingLogin& out) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return false;
  out = std::move(*it->second);
  waiting_.erase(it);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, out.fd, nullptr);
  return true;
}

void startupWaiter::drop(pendingLogin&& p) {
  p.tls.reset();
  ::close(p.fd);
  dropped_(std::move(p));
}

void startupWaiter::run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  struct arrival {
    uint64_t id;
    pendingLogin* conn;
    bool hungUp;
    firstPacket state;
  };
  std::vector<arrival> arrived;
  std::vector<pendingLogin> readyNow, dropNow;
  for (;;) {
    int ep = -1;
    int timeoutMs = -1;
    bool stop = false;
    {
      MutexLock lk(mu_);
      stop = stopping_;
      if (stop || refusing_) {
        for (auto& [id, p] : waiting_) {
          ::epoll_ctl(epfd_, EPOLL_CTL_DEL, p->fd, nullptr);
          dropNow.push_back(std::move(*p));
        }
        waiting_.clear();
        deadlines_ = {};
      }
      const auto now = std::chrono::steady_clock::now();
      while (!deadlines_.empty() && deadlines_.top().first <= now) {
        pendingLogin p;
        if (takeLocked(deadlines_.top().second, p)) dropNow.push_back(std::move(p));
        deadlines_.pop();
      }
      sleepUntil_ = std::chrono::steady_clock::time_point::max();
      if (!deadlines_.empty()) {
        sleepUntil_ = deadlines_.top().first;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(sleepUntil_ - now);
        timeoutMs = int(std::min<int64_t>(wait.count(), 60'000));
      }
      ep = epfd_;
    }
    for (pendingLogin& p : dropNow) drop(std::move(p));
    dropNow.clear();
    if (stop) return;

    int n = ::epoll_wait(ep, events, kBatch, timeoutMs);
    if (n <= 0) continue;  // a deadline, or EINTR
    arrived.clear();
    {
      MutexLock lk(mu_);
      for (int i = 0; i < n; i++) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t count;
          ssize_t got = ::read(wakeFd_, &count, sizeof count);
          (void)got;
          continue;
        }
        auto it = waiting_.find(id);
        if (it == waiting_.end()) continue;
        const bool hungUp = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        arrived.push_back({id, it->second.get(), hungUp, firstPacket::Wait});
      }
    }
    // Outside the lock: only this thread takes connections out of the set, so these
    // connections stay in place and their descriptors open meanwhile.
    bool any = false;
    for (arrival& a : arrived) {
      a.state = advance(*a.conn, a.hungUp);
      any = any || a.state != firstPacket::Wait;
    }
    if (!any) continue;
    {
      MutexLock lk(mu_);
      for (const arrival& a : arrived) {
        if (a.state == firstPacket::Wait) continue;
        pendingLogin p;
        if (!takeLocked(a.id, p)) continue;
        (a.state == firstPacket::Ready ? readyNow : dropNow).push_back(std::move(p));
      }
    }
    for (pendingLogin& p : dropNow) drop(std::move(p));
    dropNow.clear();
    for (pendingLogin& p : readyNow) ready_(std::move(p));
    readyNow.clear();
  }
}

}  // namespace vorn::server
