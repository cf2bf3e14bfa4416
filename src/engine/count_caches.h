// The caches of table counts: per block its entity runs' timestamps in short form, and per part
// its entity records, each kept only while the files it was made from stay open.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "engine/count_records.h"
#include "engine/read_ctx.h"
#include "segment/segment.h"

namespace vorn::engine::tablecount {

// One entity run of a block: rows [lo, lo + n) hold timestamps first + i * step (arith) or
// ts[tsOff ..] of the block's summary.
struct runSum {
  uint32_t nameOff = 0, nameLen = 0;
  uint32_t lo = 0, n = 0;
  int64_t first = 0;
  uint64_t step = 0;
  uint32_t tsOff = 0;
  bool arith = false;   // strictly increasing with one step (a single row counts)
  bool strict = false;  // strictly increasing
};

struct blockSum {
  std::string names;
  std::vector<runSum> runs;
  std::vector<int64_t> ts;  // the timestamps of the runs that are not arithmetic
  std::string_view name(const runSum& r) const { return std::string_view(names).substr(r.nameOff, r.nameLen); }
  int64_t bytes() const {
    return int64_t(sizeof(*this) + names.capacity() + runs.capacity() * sizeof(runSum) +
                   ts.capacity() * sizeof(int64_t));
  }
};
using sumPtr = std::shared_ptr<const blockSum>;

// The block's entity runs in short form (the block holds its timestamps; values not needed).
sumPtr summarize(const segment::DecodedBlock& b);


// Block summaries of every reader of the process, keyed by the reader's address and served
// only while that very reader lives (a reader belongs to one opened file). Bounded: past the
// cap everything is dropped and filled again by later counts.
class summaryCache {
 public:
  static summaryCache& get() {
    static summaryCache* c = new summaryCache();  // never destroyed: readers may outlive statics
    return *c;
  }
  sumPtr find(const ReaderPtr& r, size_t i) {
    MutexLock l(mu_);
    auto it = m_.find(r.get());
    if (it == m_.end()) return nullptr;
    if (it->second.owner.lock() != r) {
      dropLocked(it);
      return nullptr;
    }
    return i < it->second.blocks.size() ? it->second.blocks[i] : nullptr;
  }
  // The bytes held, after letting go of the summaries of readers that are gone.
  int64_t bytes() {
    MutexLock l(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      auto next = std::next(it);
      if (it->second.owner.expired()) dropLocked(it);
      it = next;
    }
    return bytes_;
  }
  static constexpr int64_t cap() { return kCap; }
  void put(const ReaderPtr& r, size_t i, sumPtr s) {
    const int64_t b = s->bytes();
    MutexLock l(mu_);
    if (bytes_ + b > kCap) {
      m_.clear();
      bytes_ = 0;
    }
    auto it = m_.find(r.get());
    if (it != m_.end() && it->second.owner.lock() != r) {
      dropLocked(it);
      it = m_.end();
    }
    if (it == m_.end()) it = m_.emplace(r.get(), ent{r, {}, 0}).first;
    ent& e = it->second;
    if (e.blocks.size() < r->NumBlocks()) e.blocks.resize(r->NumBlocks());
    if (e.blocks[i] != nullptr) return;
    e.blocks[i] = std::move(s);
    e.bytes += b;
    bytes_ += b;
  }

 private:
  static constexpr int64_t kCap = int64_t(96) << 20;
  struct ent {
    std::weak_ptr<const segment::Reader> owner;
    std::vector<sumPtr> blocks;
    int64_t bytes = 0;
  };
  void dropLocked(absl::flat_hash_map<const segment::Reader*, ent>::iterator it) {
    bytes_ -= it->second.bytes;
    m_.erase(it);
  }
  Mutex mu_;
  absl::flat_hash_map<const segment::Reader*, ent> m_;
  int64_t bytes_ = 0;
};



// Entity records of every part a count has read, per (store, table, part, channels), served
// only while the very files they were made from stay open (their packs, or readers). Bounded like the summaries.
class recordCache {
 public:
  static recordCache& get() {
    static recordCache* c = new recordCache();  // never destroyed: readers may outlive statics
    return *c;
  }
  sourceRecsPtr find(const std::string& key, std::span<const std::shared_ptr<const void>> readers) {
    MutexLock l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return nullptr;
    if (!sameReaders(it->second, readers)) {
      dropLocked(it);
      return nullptr;
    }
    return it->second.recs;
  }
  // The bytes held, after letting go of the records of readers that are gone.
  int64_t bytes() {
    MutexLock l(mu_);
    dropDeadLocked();
    return bytes_;
  }
  static constexpr int64_t cap() { return kCap; }
  void put(std::string key, std::span<const std::shared_ptr<const void>> readers, sourceRecsPtr recs) {
    const int64_t b = recs->bytes() + int64_t(key.size());
    MutexLock l(mu_);
    if (bytes_ + b > kCap) dropDeadLocked();
    if (bytes_ + b > kCap) {
      m_.clear();
      bytes_ = 0;
    }
    if (auto it = m_.find(key); it != m_.end()) dropLocked(it);
    ent e{{}, std::move(recs), b};
    for (const std::shared_ptr<const void>& r : readers) e.owners.push_back(r);
    m_.emplace(std::move(key), std::move(e));
    bytes_ += b;
  }

 private:
  static constexpr int64_t kCap = int64_t(256) << 20;
  struct ent {
    std::vector<std::weak_ptr<const void>> owners;
    sourceRecsPtr recs;
    int64_t bytes = 0;
  };
  static bool sameReaders(const ent& e, std::span<const std::shared_ptr<const void>> readers) {
    if (e.owners.size() != readers.size()) return false;
    for (size_t i = 0; i < readers.size(); i++) {
      if (e.owners[i].lock() != readers[i]) return false;
    }
    return true;
  }
  static bool alive(const ent& e) {
    for (const auto& w : e.owners) {
      if (w.expired()) return false;
    }
    return true;
  }
  void dropDeadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (auto it = m_.begin(); it != m_.end();) {
      auto next = std::next(it);
      if (!alive(it->second)) dropLocked(it);
      it = next;
    }
  }
  void dropLocked(absl::flat_hash_map<std::string, ent>::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    bytes_ -= it->second.bytes;
    m_.erase(it);
  }
  Mutex mu_;
  absl::flat_hash_map<std::string, ent> m_ ABSL_GUARDED_BY(mu_);
  int64_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace vorn::engine::tablecount
