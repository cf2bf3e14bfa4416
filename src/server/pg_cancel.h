// Cancelling a PostgreSQL connection's running statement from outside its task: the cancel
// table that CancelRequests are checked against, and the peer watcher that notices a
// plaintext client that has hung up.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/mutex.h"

namespace vorn::server {

// Process id (the connection id's low 32 bits) to {secret, cancel of the running statement}.
// Safe for use from every connection task at once.
class pgCancels {
 public:
  // Registers a connection, replacing any entry under pid.
  void Put(uint32_t pid, uint32_t secret, std::function<void()> cancel);
  // Once Remove returns, the connection's cancel function is not running and will not run.
  void Remove(uint32_t pid);
  // A matching id and secret cancels that connection's running statement (true); an unknown
  // id or a wrong secret changes nothing.
  bool Cancel(uint32_t pid, uint32_t secret) const;

 private:
  struct reg {
    uint32_t secret;
    std::function<void()> cancel;
  };
  mutable SharedMutex mu_;
  absl::flat_hash_map<uint32_t, reg> regs_ ABSL_GUARDED_BY(mu_);
};

// Every period (the first test one period after the start) polls the socket for a hang-up
// (PeerGone); when the client is gone it calls onGone once and ends. Destruction stops the
// watcher and waits for it.
class peerWatcher {
 public:
  peerWatcher(int fd, std::function<void()> onGone,
              std::chrono::milliseconds period = std::chrono::seconds(1));
  ~peerWatcher();
  peerWatcher(const peerWatcher&) = delete;
  peerWatcher& operator=(const peerWatcher&) = delete;

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::jthread task_;
};

// True for a TCP socket (IPv4 or IPv6): the connections that get a peer watcher.
bool IsTCPSocket(int fd);

}  // namespace vorn::server
