// The cancel table and the peer watcher.
#include "server/pg_cancel.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include "server/stream.h"

namespace vorn::server {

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
  if (CRYPTO_memcmp(&it->second.secret, &secret, sizeof secret) != 0) return false;
  it->second.cancel();  // stores one atomic value; Remove waits for it through mu_
  return true;
}

peerWatcher::peerWatcher(int fd, std::function<void()> onGone, std::chrono::milliseconds period)
    : task_([this, fd, onGone = std::move(onGone), period](std::stop_token stop) {
        UniqueLock lock(mu_);
        for (;;) {
          cv_.wait_for(lock.native(), stop, period, [] { return false; });
          if (stop.stop_requested()) return;
          if (PeerGone(fd)) {
            lock.unlock();
            onGone();
            return;
          }
        }
      }) {}

peerWatcher::~peerWatcher() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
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
