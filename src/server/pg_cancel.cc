// The cancel table and the peer watchers' ticker.
#include "server/pg_cancel.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "server/stream.h"

namespace vorn::server {

// Keeps the table through which one connection's statement is cancelled from another task, and
// runs the single thread that polls watched sockets for hang-ups. Cancel functions run under the
// table's shared lock, so they must be brief and must not call Put or Remove. Hang-up callbacks
// run with the ticker's lock released, and calling_ marks the one in progress so that unwatch can
// wait for it.
void pgCancels::Put(uint32_t pid, uint32_t secret, std::function<void()> cancel) {
  UniqueLock lock(mu_);
  regs_.insert_or_assign(pid, reg{secret, std::move(cancel)});
}

void pgCancels::Remove(uint32_t pid) {
  UniqueLock lock(mu_);
  regs_.erase(pid);
}

bool pgCancels::Cancel(uint32_t pid, uint32_t secret) const {
  ReaderLock lock(mu_);
  auto it = regs_.find(pid);
  if (it == regs_.end()) return false;
  // Compares in constant time, so the duration doesn't reveal how much of the secret matched.
  if (CRYPTO_memcmp(&it->second.secret, &secret, sizeof secret) != 0) return false;
  it->second.cancel();  // stores one atomic value; Remove waits for it through mu_
  return true;
}

peerTicker::~peerTicker() {
  task_.request_stop();
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

uint64_t peerTicker::watch(int fd, std::function<void()> onGone) {
  MutexLock lk(mu_);
  const uint64_t id = nextID_++;
  watched_.emplace(id, watched{fd, std::move(onGone)});
  // Only an empty queue needs a wake-up: otherwise the thread already sleeps towards an earlier
  // due time.
  const bool wasIdle = due_.empty();
  due_.emplace_back(std::chrono::steady_clock::now() + period_, id);
  if (!task_.joinable()) {
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } else if (wasIdle) {
    cv_.notify_all();
  }
  return id;
}

void peerTicker::unwatch(uint64_t id) {
  UniqueLock lk(mu_);
  watched_.erase(id);
  // Waits out a callback already running for this id. Calling unwatch from that same callback
  // would wait for itself forever.
  cv_.wait(lk.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calling_ != id; });
}

void peerTicker::run(std::stop_token stop) {
  std::vector<pollfd> polls;
  std::vector<uint64_t> ids;
  UniqueLock lk(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lk.native(), stop, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !due_.empty(); });
      continue;
    }
    const auto next = due_.front().first;
    if (std::chrono::steady_clock::now() < next) {
      // The predicate is always false, so notifications don't end this sleep; only the due time or
      // a stop request does.
      cv_.wait_until(lk.native(), stop, next, [] { return false; });
      continue;
    }
    // Every watch due now, polled together outside the lock: a watch that ends meanwhile
    // is found gone from watched_ below, before its socket could matter.
    const auto now = std::chrono::steady_clock::now();
    polls.clear();
    ids.clear();
    while (!due_.empty() && due_.front().first <= now) {
      const uint64_t id = due_.front().second;
      due_.pop_front();
      auto it = watched_.find(id);
      if (it == watched_.end()) continue;
      polls.push_back(pollfd{it->second.fd, POLLRDHUP, 0});
      ids.push_back(id);
    }
    lk.unlock();
    int rc;
    do {
      rc = ::poll(polls.data(), polls.size(), 0);
    } while (rc < 0 && errno == EINTR);
    lk.lock();
    const auto again = std::chrono::steady_clock::now() + period_;
    for (size_t i = 0; i < ids.size(); i++) {
      auto it = watched_.find(ids[i]);
      if (it == watched_.end()) continue;
      // A poll that failed or found nothing ready counts as still connected, and the watch is
      // queued for another period.
      if (rc <= 0 || !HungUp(polls[i].revents)) {
        due_.emplace_back(again, ids[i]);
        continue;
      }
      // The callback is moved out and its entry erased before unlocking, because other threads may
      // change the map meanwhile and invalidate the iterator.
      std::function<void()> onGone = std::move(it->second.onGone);
      watched_.erase(it);
      calling_ = ids[i];
      lk.unlock();
      onGone();
      lk.lock();
      // Ids start at 1, so 0 matches no watch and releases a waiting unwatch.
      calling_ = 0;
      cv_.notify_all();
    }
  }
}

bool IsTCPSocket(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  return (domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM;
}

}  // namespace vorn::server
