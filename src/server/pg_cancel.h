// Cancelling a PostgreSQL connection's running statement from outside its task: the cancel
// table that CancelRequests are checked against, and the peer watcher that notices a
// plaintext client that has hung up.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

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

// The peer watchers of a server's connections, all on one thread: each watched socket is
// polled for a hang-up (as PeerGone) every period, the first time one period after its watch
// began; when its client is gone, its onGone is called once and its watch ends.
class peerTicker {
 public:
  explicit peerTicker(std::chrono::milliseconds period = std::chrono::seconds(1)) : period_(period) {}
  ~peerTicker();  // every watch has ended before
  peerTicker(const peerTicker&) = delete;
  peerTicker& operator=(const peerTicker&) = delete;

  // Starts watching fd; the id that ends the watch. The thread starts with the first watch.
  uint64_t watch(int fd, std::function<void()> onGone);
  // Ends a watch: once it returns, its onGone is not running and will not run.
  void unwatch(uint64_t id);

 private:
  struct watched {
    int fd;
    std::function<void()> onGone;
  };
  void run(std::stop_token stop);

  const std::chrono::milliseconds period_;
  Mutex mu_;
  std::condition_variable_any cv_;  // a watch added to an empty queue, a called onGone ended
  uint64_t nextID_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t calling_ ABSL_GUARDED_BY(mu_) = 0;  // the watch whose onGone runs now
  absl::flat_hash_map<uint64_t, watched> watched_ ABSL_GUARDED_BY(mu_);
  // When each watch is next due, in order (every watch has the same period); ids of ended
  // watches are skipped.
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> due_ ABSL_GUARDED_BY(mu_);
  std::jthread task_;  // started under mu_
};

// One connection's watch on a server's ticker, ended when destroyed.
class peerWatcher {
 public:
  peerWatcher(peerTicker& ticker, int fd, std::function<void()> onGone)
      : ticker_(ticker), id_(ticker.watch(fd, std::move(onGone))) {}
  ~peerWatcher() { ticker_.unwatch(id_); }
  peerWatcher(const peerWatcher&) = delete;
  peerWatcher& operator=(const peerWatcher&) = delete;

 private:
  peerTicker& ticker_;
  const uint64_t id_;
};

// True for a TCP socket (IPv4 or IPv6): the connections that get a peer watcher.
bool IsTCPSocket(int fd);

}  // namespace vorn::server
