// A bounded LRU of values made from blocks of the store's shared segment readers (decoded
// blocks, their tails). An entry is keyed by its reader's address and block number and keeps
// only a weak reference to the reader: it is served only while that very reader lives (a
// reader belongs to one opened file, so a value can never be served for a replaced file), and
// its memory is counted against a byte cap. The entries are spread over shards by key, each
// with its own lock, LRU and share of the cap, so that readers on many threads rarely meet.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"

namespace vorn::engine {

// Whether w and r share ownership of one object (no reference is taken, unlike lock()).
// While w exists its control block cannot be freed, so no later object can share it: r,
// alive in the caller's hands, is then the very object w was made from.
template <typename T>
bool sameOwner(const std::weak_ptr<T>& w, const std::shared_ptr<T>& r) {
  return !w.owner_before(r) && !r.owner_before(w);
}

// The last few values got for blocks of shared readers (from readerLRU or another cache),
// so that reads of neighbouring entities skip the cache's lock. A slot keeps its value but
// only a weak reference to the reader, and serves it only while that very reader lives.
template <typename Ptr, size_t N, typename Owner = segment::Reader>
class readerMemo {
 public:
  using OwnerPtr = std::shared_ptr<const Owner>;

  // The value of block i of r: the remembered one, else fetch()'s (a Result<Ptr>), which is
  // remembered in place of the oldest slot.
  template <typename Fetch>
  Result<Ptr> get(const OwnerPtr& r, size_t i, Fetch&& fetch) {
    for (const slot& m : slots_) {
      if (m.r == r.get() && m.idx == i && m.val && sameOwner(m.owner, r)) return m.val;
    }
    ASSIGN_OR_RETURN(Ptr v, fetch());
    slot& m = slots_[clock_++ % N];
    m.r = r.get();
    m.owner = r;
    m.idx = i;
    m.val = v;
    return v;
  }
  // Lets every value go.
  void clear() { slots_.fill({}); }

 private:
  struct slot {
    const Owner* r = nullptr;
    std::weak_ptr<const Owner> owner;  // r is the same reader while this lives
    size_t idx = 0;
    Ptr val;
  };
  std::array<slot, N> slots_;
  size_t clock_ = 0;
};

template <typename V, typename Owner = segment::Reader>
class readerLRU {
 public:
  using Ptr = std::shared_ptr<const V>;
  using OwnerPtr = std::shared_ptr<const Owner>;
  // A shard holds at least kMinShardBytes of the cap, so small caches stay one LRU.
  static constexpr size_t kMaxShards = 16;
  static constexpr int64_t kMinShardBytes = int64_t(1) << 20;
  static size_t shardsFor(int64_t capBytes) {
    return size_t(std::clamp<int64_t>(capBytes / kMinShardBytes, 1, int64_t(kMaxShards)));
  }

  explicit readerLRU(int64_t capBytes) : readerLRU(capBytes, shardsFor(capBytes)) {}
  // The cap is split exactly: the shards' shares add up to capBytes.
  readerLRU(int64_t capBytes, size_t shards)
      : cap_(capBytes), n_(std::max<size_t>(shards, 1)), shards_(std::make_unique<shard[]>(n_)) {
    const int64_t each = cap_ / int64_t(n_), rest = cap_ % int64_t(n_);
    for (size_t i = 0; i < n_; i++) shards_[i].cap = each + (int64_t(i) < rest ? 1 : 0);
  }

  // The value kept for block i of r; null when there is none.
  Ptr find(const OwnerPtr& r, size_t i) {
    key k{r.get(), i};
    shard& s = shardOf(k);
    Ptr dropped;  // freed after the lock
    MutexLock l(s.mu);
    auto it = s.slots.find(k);
    if (it == s.slots.end()) return nullptr;
    // The same address may belong to a later reader once the first is gone.
    if (!sameOwner(it->second.owner, r)) {
      dropped = s.eraseLocked(it);
      return nullptr;
    }
    if (it->second.lru != s.lru.begin()) s.lru.splice(s.lru.begin(), s.lru, it->second.lru);
    return it->second.val;
  }

  // Keeps v, of n bytes, for block i of r, unless it alone is over its shard's share of the
  // cap; returns v.
  Ptr put(const OwnerPtr& r, size_t i, Ptr v, int64_t n) {
    key k{r.get(), i};
    shard& s = shardOf(k);
    if (n > s.cap) return v;
    std::vector<Ptr> dropped;  // freed after the lock
    MutexLock l(s.mu);
    if (auto it = s.slots.find(k); it != s.slots.end()) dropped.push_back(s.eraseLocked(it));  // made twice meanwhile
    while (!s.lru.empty() && s.bytes + n > s.cap) dropped.push_back(s.eraseLocked(s.slots.find(s.lru.back())));
    s.lru.push_front(k);
    s.slots.emplace(k, slot{r, v, n, s.lru.begin()});
    s.bytes += n;
    return v;
  }

  int64_t cap() const { return cap_; }
  size_t shards() const { return n_; }
  // The shard that keeps block i of r (for tests of the per-shard order).
  size_t shardIndex(const Owner* r, size_t i) const { return shardNo(key{r, i}); }
  int64_t bytes() const {
    int64_t n = 0;
    for (size_t i = 0; i < n_; i++) {
      const shard& s = shards_[i];
      MutexLock l(s.mu);
      n += s.bytes;
    }
    return n;
  }
  size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i < n_; i++) {
      const shard& s = shards_[i];
      MutexLock l(s.mu);
      n += s.slots.size();
    }
    return n;
  }

 private:
  struct key {
    const Owner* r;
    size_t idx;
    friend bool operator==(const key&, const key&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const key& k) {
      return H::combine(std::move(h), k.r, k.idx);
    }
  };
  struct slot {
    std::weak_ptr<const Owner> owner;
    Ptr val;
    int64_t bytes;
    typename std::list<key>::iterator lru;
  };
  using slotMap = absl::flat_hash_map<key, slot>;

  struct alignas(64) shard {
    mutable Mutex mu;
    slotMap slots ABSL_GUARDED_BY(mu);
    std::list<key> lru ABSL_GUARDED_BY(mu);  // front: used most recently
    int64_t bytes ABSL_GUARDED_BY(mu) = 0;
    int64_t cap = 0;  // set once, before any use

    // Removes the entry and hands back its value, to be freed after the lock.
    Ptr eraseLocked(typename slotMap::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      Ptr v = std::move(it->second.val);
      bytes -= it->second.bytes;
      lru.erase(it->second.lru);
      slots.erase(it);
      return v;
    }
  };

  // Neighbouring blocks of one reader go to different shards; the mix differs from the maps'
  // own hash so that a shard's keys still spread over its map.
  size_t shardNo(const key& k) const {
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(k.r)) >> 4) * 0x9E3779B97F4A7C15ull +
                       uint64_t(k.idx) * 0xC2B2AE3D27D4EB4Full;
    return size_t((h >> 40) % n_);
  }
  shard& shardOf(const key& k) { return shards_[shardNo(k)]; }

  const int64_t cap_;
  const size_t n_;
  std::unique_ptr<shard[]> shards_;
};

}  // namespace vorn::engine
