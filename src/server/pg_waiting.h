// PostgreSQL connections that have not yet sent their first start-up packet, all waited on by
// one thread over an epoll set instead of a thread each: the thread answers an SSLRequest and
// runs the TLS handshake without blocking, and a connection gets a thread of its own only once
// its first packet after that has wholly arrived, so thousands of silent or stalled
// connections cost a socket and a few bytes (or a TLS session) each, and the accept loop does
// no more than accept.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "server/tls.h"

namespace vorn::server {

// An accepted connection waiting for its first start-up packet.
struct pendingLogin {
  int fd = -1;
  std::string host;  // the peer's address, the key of its share of the login slots
  bool roomy = false;  // it holds a slot of the full start-up time
  std::chrono::steady_clock::time_point deadline;  // for its first packet, the handshake included
  // An SSLRequest was answered ('S' or 'N'); one that follows is the connection thread's.
  bool sslAnswered = false;
  // After 'S': the TLS session, its handshake done and the first packet read ahead inside it
  // by the time the connection is handed on.
  std::unique_ptr<TLSStream> tls;
};

// What the first bytes of a connection tell: wait for more, hand it on (a whole first packet
// is in, or bytes that can never start one), or close it (the client hung up first).
enum class firstPacket { Wait, Ready, Gone };
// fd's state from its socket buffer, read without taking anything from it; hungUp says the
// client has ended its sending side.
firstPacket firstPacketState(int fd, bool hungUp);
// The same state of a TLS session whose handshake is done, from the bytes it holds ahead.
firstPacket firstPacketState(TLSStream& tls, bool hungUp);

class startupWaiter {
 public:
  // ready takes each connection whose first packet is in; dropped each one closed unserved
  // (past its deadline, the client gone, or at shut-down) after its socket was closed. Both
  // run on the waiter's thread, or on the caller's of Add/Stop when the waiter is not running.
  startupWaiter(std::function<void(pendingLogin&&)> ready, std::function<void(pendingLogin&&)> dropped)
      : ready_(std::move(ready)), dropped_(std::move(dropped)) {}
  ~startupWaiter() { Stop(); }
  startupWaiter(const startupWaiter&) = delete;
  startupWaiter& operator=(const startupWaiter&) = delete;

  // Starts the waiter's thread; a second Start while it runs does nothing. An SSLRequest is
  // answered 'S' and the handshake run through tls when it is given, else 'N'.
  Error Start(std::shared_ptr<TLSConfig> tls = nullptr);
  // Waits on p until its first packet is in or its deadline passes; a waiter that is not
  // running closes p at once.
  void Add(pendingLogin p);
  // Closes every waiting connection, and from now on every one added (the server is
  // draining).
  void Refuse();
  // Closes every waiting connection and ends the thread.
  void Stop();
  // Connections waiting now.
  int Waiting() const;

 private:
  void run();
  // Takes the connection out of the set and the epoll; false when it is no longer there.
  bool takeLocked(uint64_t id, pendingLogin& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void drop(pendingLogin&& p);
  // Moves p on as far as its bytes allow: an SSLRequest answered, the handshake advanced.
  firstPacket advance(pendingLogin& p, bool hungUp);
  void wake() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::function<void(pendingLogin&&)> ready_, dropped_;
  mutable Mutex mu_;
  int epfd_ ABSL_GUARDED_BY(mu_) = -1;
  int wakeFd_ ABSL_GUARDED_BY(mu_) = -1;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool refusing_ ABSL_GUARDED_BY(mu_) = false;
  // The time the waiter's epoll_wait ends by itself: an earlier deadline wakes it.
  std::chrono::steady_clock::time_point sleepUntil_ ABSL_GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::max();
  uint64_t nextID_ ABSL_GUARDED_BY(mu_) = 1;  // 0 is the wake-up descriptor's
  std::shared_ptr<TLSConfig> tls_;  // set by Start before the thread runs
  // Each connection stays where it is while the waiter's thread works on it outside the lock.
  absl::flat_hash_map<uint64_t, std::unique_ptr<pendingLogin>> waiting_ ABSL_GUARDED_BY(mu_);
  // Deadlines in order, each with its connection's id; ids that left already are skipped.
  using due = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  std::priority_queue<due, std::vector<due>, std::greater<>> deadlines_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;  // started and joined by Start and Stop, which their callers serialise
};

}  // namespace vorn::server
