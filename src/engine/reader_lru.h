// A bounded LRU of values made from blocks of the store's shared segment readers (decoded
// blocks, their tails). An entry is keyed by its reader's address and block number and keeps
// only a weak reference to the reader: it is served only while that very reader lives (a
// reader belongs to one opened file, so a value can never be served for a replaced file), and
// its memory is counted against a byte cap.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"

namespace vorn::engine {

template <typename V>
class readerLRU {
 public:
  using Ptr = std::shared_ptr<const V>;
  explicit readerLRU(int64_t capBytes) : cap_(capBytes) {}

  // The value kept for block i of r; null when there is none.
  Ptr find(const ReaderPtr& r, size_t i) {
    key k{r.get(), i};
    std::vector<Ptr> dropped;  // freed after the lock
    MutexLock l(mu_);
    auto it = slots_.find(k);
    if (it == slots_.end()) return nullptr;
    // The same address may belong to a later reader once the first is gone.
    if (it->second.owner.lock() != r) {
      eraseLocked(it, dropped);
      return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.val;
  }

  // Keeps v, of n bytes, for block i of r, unless it alone is over the cap; returns v.
  Ptr put(const ReaderPtr& r, size_t i, Ptr v, int64_t n) {
    if (n > cap_) return v;
    key k{r.get(), i};
    std::vector<Ptr> dropped;  // freed after the lock
    MutexLock l(mu_);
    if (auto it = slots_.find(k); it != slots_.end()) eraseLocked(it, dropped);  // made twice meanwhile
    while (!lru_.empty() && bytes_ + n > cap_) eraseLocked(slots_.find(lru_.back()), dropped);
    lru_.push_front(k);
    slots_.emplace(k, slot{r, v, n, lru_.begin()});
    bytes_ += n;
    return v;
  }

  int64_t cap() const { return cap_; }
  int64_t bytes() const {
    MutexLock l(mu_);
    return bytes_;
  }
  size_t size() const {
    MutexLock l(mu_);
    return slots_.size();
  }

 private:
  struct key {
    const segment::Reader* r;
    size_t idx;
    friend bool operator==(const key&, const key&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const key& k) {
      return H::combine(std::move(h), k.r, k.idx);
    }
  };
  struct slot {
    std::weak_ptr<const segment::Reader> owner;
    Ptr val;
    int64_t bytes;
    typename std::list<key>::iterator lru;
  };
  using slotMap = absl::flat_hash_map<key, slot>;

  void eraseLocked(typename slotMap::iterator it, std::vector<Ptr>& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    out.push_back(std::move(it->second.val));
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.lru);
    slots_.erase(it);
  }

  const int64_t cap_;
  mutable Mutex mu_;
  slotMap slots_ ABSL_GUARDED_BY(mu_);
  std::list<key> lru_ ABSL_GUARDED_BY(mu_);  // front: used most recently
  int64_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace vorn::engine
