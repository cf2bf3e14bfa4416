// The per-table objects of an open database: the table lock, the revision counter with its
// windows of unreleased values, and the key/value clock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/read_mostly_mutex.h"
#include "dbm/dbm.h"

namespace vorn::dbm::detail {

// A lock for critical sections of a few dozen instructions that many threads enter at once
// (a revision draw per row): waiters spin briefly, then yield, instead of sleeping in the
// kernel. Meets the Lockable requirements.
class ABSL_LOCKABLE spinMutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); spins++) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (spins++ < 64) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() ABSL_UNLOCK_FUNCTION() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct tableLock {
  ReadMostlyMutex mu;
};

// One shard's drawn and unreleased values, ascending (a value is drawn under its shard's
// lock, so a shard's values increase), with a released flag each; released values at the
// front leave the window.
struct alignas(64) revShard {
  spinMutex mu;
  size_t head ABSL_GUARDED_BY(mu) = 0;
  size_t count ABSL_GUARDED_BY(mu) = 0;
  std::vector<int64_t> vals ABSL_GUARDED_BY(mu);  // a ring, capacity a power of two
  std::vector<uint8_t> freed ABSL_GUARDED_BY(mu);  // released flags beside vals
  // At most the smallest unreleased value of the shard, kNoWatermark when it has none. Set to
  // a lower bound before the counter hands out a value into an empty shard, so a watermark
  // reader that sees the value counted also sees the shard busy.
  std::atomic<int64_t> front{kNoWatermark};

  void push(int64_t x) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (count == vals.size()) grow();
    size_t at = (head + count) & (vals.size() - 1);
    vals[at] = x;
    freed[at] = 0;
    count++;
  }
  void release(int64_t x) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t mask = vals.size() - 1;
    // Binary search of the ascending window; the front is the common case.
    size_t lo = 0, hi = count;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (vals[(head + mid) & mask] < x) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == count || vals[(head + lo) & mask] != x) return;  // not pending here
    freed[(head + lo) & mask] = 1;
    while (count > 0 && freed[head] != 0) {
      head = (head + 1) & mask;
      count--;
    }
    front.store(count == 0 ? kNoWatermark : vals[head], std::memory_order_seq_cst);
  }

 private:
  void grow() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t n = vals.empty() ? 16 : vals.size() * 2;
    std::vector<int64_t> nv(n);
    std::vector<uint8_t> nf(n);
    for (size_t i = 0; i < count; i++) {
      nv[i] = vals[(head + i) & (vals.size() - 1)];
      nf[i] = freed[(head + i) & (vals.size() - 1)];
    }
    vals.swap(nv);
    freed.swap(nf);
    head = 0;
  }
};

// A table's revision counter. Values come from one atomic; the unreleased ones are kept in
// shards, one per group of threads, so writers on different threads rarely share a lock.
struct rowRevCounter {
  static constexpr size_t kShards = 16;
  // The last value handed out (the seed before the first).
  alignas(64) std::atomic<int64_t> v{0};
  // A seed may scan the whole table: writers of an unseeded counter sleep on seedMu.
  std::atomic<bool> seeded{false};  // set under seedMu once v holds the seed
  Mutex seedMu;
  std::array<revShard, kShards> shards;

  static size_t myShard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return slot;
  }

  int64_t draw(size_t shard) {
    revShard& s = shards[shard];
    MutexLock l(s.mu);
    bool wasEmpty = s.count == 0;
    if (wasEmpty) s.front.store(v.load(std::memory_order_seq_cst) + 1, std::memory_order_seq_cst);
    int64_t x = v.fetch_add(1, std::memory_order_seq_cst) + 1;
    s.push(x);
    if (wasEmpty) s.front.store(x, std::memory_order_seq_cst);
    return x;
  }
  void release(size_t shard, int64_t x) {
    revShard& s = shards[shard];
    MutexLock l(s.mu);
    s.release(x);
  }
  // The highest value below every unreleased one. A value drawn while the shards are read is
  // above the v read first, so the result never passes it; kNoWatermark only when nothing
  // was pending and nothing was drawn meanwhile.
  int64_t watermark() const {
    int64_t first = v.load(std::memory_order_seq_cst);
    int64_t lowest = kNoWatermark;
    for (const revShard& s : shards) lowest = std::min(lowest, s.front.load(std::memory_order_seq_cst));
    if (lowest == kNoWatermark) {
      if (v.load(std::memory_order_seq_cst) == first) return kNoWatermark;
      return first;
    }
    return std::min(first, lowest - 1);
  }
  // Seeded with nothing pending; then *out is v. Blocks draws while it looks. Takes every
  // shard's lock in a loop, which the analysis cannot follow.
  bool idle(int64_t* out) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (!seeded.load(std::memory_order_acquire)) return false;
    for (revShard& s : shards) s.mu.lock();
    bool none = true;
    for (revShard& s : shards) none = none && s.count == 0;
    *out = v.load(std::memory_order_seq_cst);
    for (revShard& s : shards) s.mu.unlock();
    return none;
  }
};

struct kvClock {
  Mutex mu;
  int64_t last ABSL_GUARDED_BY(mu) = 0;
  bool seeded ABSL_GUARDED_BY(mu) = false;
};

}  // namespace vorn::dbm::detail
