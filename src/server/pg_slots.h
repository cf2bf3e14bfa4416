// The bounded stages of a PostgreSQL connection before it is ready: connections waiting for
// their first start-up packet and connections in their password exchange, each counted in
// total and per client address so that one address cannot hold every slot.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/mutex.h"
#include "base/str_hash.h"

namespace vorn::server {

class pgAuthSlots {
 public:
  // At most limit connections in the stage, perHost of them from one address.
  pgAuthSlots(int limit, int perHost) : limit_(limit), perHost_(perHost) {}
  pgAuthSlots(const pgAuthSlots&) = delete;
  pgAuthSlots& operator=(const pgAuthSlots&) = delete;

  bool TryEnter(std::string_view host);
  void Leave(std::string_view host);
  int InUse() const;

 private:
  const int limit_, perHost_;
  mutable Mutex mu_;
  int n_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, int, StringHash, StringEq> byHost_ ABSL_GUARDED_BY(mu_);
};

// Leaves a slot once, at the end of its stage or of the connection.
class pgSlotGuard {
 public:
  pgSlotGuard(pgAuthSlots* slots, std::string_view host) : slots_(slots), host_(host) {}
  ~pgSlotGuard() { leave(); }
  pgSlotGuard(const pgSlotGuard&) = delete;
  pgSlotGuard& operator=(const pgSlotGuard&) = delete;
  void leave() {
    if (slots_ != nullptr) slots_->Leave(host_);
    slots_ = nullptr;
  }

 private:
  pgAuthSlots* slots_;
  std::string_view host_;
};

// True at most once per second: the gate of a log line that a flood would repeat.
class onceASecond {
 public:
  bool Ready();

 private:
  std::atomic<int64_t> lastMs_{-1000};
};

}  // namespace vorn::server
