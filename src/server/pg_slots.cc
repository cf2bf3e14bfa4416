// Per-address counting of the connections in a login stage.
#include "server/pg_slots.h"

namespace vorn::server {

// Slots are counted under one mutex, in total and per host, so each successful TryEnter needs
// exactly one Leave with the same host.
bool pgAuthSlots::TryEnter(std::string_view host) {
  MutexLock lk(mu_);
  if (n_ >= limit_) return false;
  auto it = byHost_.find(host);
  if (it != byHost_.end() && it->second >= perHost_) return false;
  // Added only after both limits have passed, so a refused host leaves no zero entry behind.
  if (it == byHost_.end()) it = byHost_.emplace(std::string(host), 0).first;
  it->second++;
  n_++;
  return true;
}

void pgAuthSlots::Leave(std::string_view host) {
  MutexLock lk(mu_);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return;
  n_--;
  // Dropping a host at zero keeps the map no larger than the number of slots held.
  if (--it->second == 0) byHost_.erase(it);
}

int pgAuthSlots::InUse() const {
  MutexLock lk(mu_);
  return n_;
}

bool onceASecond::Ready() {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastMs_.load(std::memory_order_relaxed);
  if (now - last < 1000) return false;
  // Of several threads that read the same last, one wins the exchange; the others find the value
  // changed and return false.
  return lastMs_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace vorn::server
