/*
 * Runs a small HTTP server on its own thread, so a test can script answers and inspect requests.
 * serve takes one connection at a time, and handle records the request before it waits or answers,
 * so WaitFor can see a request whose answer is held. mu_ guards the state shared with the test,
 * and one condition variable signals arrivals, stalls, releases and the stop.
 */
#include "testing/fake_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace vorn::testing {

FakeHTTP::FakeHTTP() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd_, 64), 0);
  // The port was left 0 for bind, so the kernel picked a free one; getsockname reads it back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this] { serve(); });
}

// The order matters: stopping_ wakes a held or stalled answer, the shutdown makes the blocked
// accept fail so that serve returns, and the descriptor is closed only after the join, when the
// thread no longer uses it.
FakeHTTP::~FakeHTTP() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    held_ = false;
  }
  cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::vector<FakeHTTP::Request> FakeHTTP::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeHTTP::Request> FakeHTTP::WaitFor(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return requests_.size() >= n; });
  return requests_;
}

void FakeHTTP::SetStatus(int status, std::string extraHeaders) {
  std::lock_guard lock(mu_);
  status_ = status;
  extra_ = std::move(extraHeaders);
}

void FakeHTTP::SetBody(std::string body, size_t stallAt) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
  stallAt_ = stallAt;
  // A stalling body starts held, so handle waits at the stall until Release.
  held_ = stallAt != std::string::npos;
}

void FakeHTTP::WaitStalled() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stalled_; });
}

void FakeHTTP::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeHTTP::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeHTTP::serve() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    handle(c);
    ::close(c);
  }
}

void FakeHTTP::handle(int c) {
  std::string data;
  char buf[4096];
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, size_t(n));
  }
  Request r;
  std::string head = data.substr(0, headerEnd);
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  r.Method = head.substr(0, sp1);
  r.Target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  r.Headers = head;
  size_t length = 0;
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    size_t at = head.find(name);
    // Both spellings are 16 characters long, colon and space included.
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  }
  // The header reads may already have brought in some of the body; the loop fetches the rest.
  r.Body = data.substr(headerEnd + 4);
  while (r.Body.size() < length) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    r.Body.append(buf, size_t(n));
  }
  std::unique_lock lock(mu_);
  requests_.push_back(std::move(r));
  cv_.notify_all();
  const bool stalls = stallAt_ != std::string::npos;
  // A stalling answer skips this wait, or WaitStalled would never see its first part sent.
  if (!stalls) cv_.wait(lock, [&] { return !held_ || stopping_; });
  std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
                       "\r\nConnection: close\r\n" + extra_ + "\r\n";
  const size_t headLen = answer.size();
  answer += body_;
  // With a 60-byte head, a 10-byte body and stallAt 4, first is 64. A stallAt past the body gives
  // 70, the whole answer, and no stall.
  size_t first = stalls ? headLen + std::min(stallAt_, body_.size()) : answer.size();
  lock.unlock();
  // MSG_NOSIGNAL: a client that hung up is an ordinary end of the answer here.
  auto sendAll = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  };
  if (!sendAll(std::string_view(answer).substr(0, first)) || first == answer.size()) return;
  lock.lock();
  stalled_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_ || stopping_; });
  stalled_ = false;
  lock.unlock();
  (void)sendAll(std::string_view(answer).substr(first));
}

}  // namespace vorn::testing
