// Test support of the engine package (over the shared one in testing/): a peer that reaches
// the store's internals, and a reader of everything a store holds (memtables and part files).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "engine/engine.h"
#include "engine/store.h"
#include "segment/segment.h"
#include "testing/store/store.h"

namespace vorn::engine {

using vorn::testing::F64;
using vorn::testing::Row;
using vorn::testing::TempDir;
using vorn::testing::Tombstone;
using testSchema = vorn::testing::Schema;

// One stored value as the tests compare it.
struct storedRow {
  uint32_t channel;
  std::string entity;
  int64_t ts;
  record::Value val;
  friend bool operator<(const storedRow& a, const storedRow& b) {
    auto key = [](const storedRow& r) {
      return std::tuple(r.channel, r.entity, r.ts, int(r.val.Kind), r.val.F64, r.val.I64, r.val.Str);
    };
    return key(a) < key(b);
  }
  friend bool operator==(const storedRow&, const storedRow&) = default;
};

struct StoreAccess {
  static storeImpl& impl(Store& s) { return static_cast<storeImpl&>(s); }
  static const storeImpl& impl(const Store& s) { return static_cast<const storeImpl&>(s); }
  // Tests read the generations between operations, when no other thread changes them; the
  // lock is not taken, so a hook running under it may call these too.
  static memtable& active(Store& st) ABSL_NO_THREAD_SAFETY_ANALYSIS { return impl(st).active_->mem; }
  // Reads both memtables under the store's read lock, as readers do.
  static size_t unmergedValues(Store& st, chanKey k) {
    auto& s = impl(st);
    viewPtr v = s.view();
    size_t n = 0;
    for (const memtable* m : {v->frozenRows(k.table), v->activeMem()}) {
      if (m) n += m->latestByEntity(k).size();
    }
    return n;
  }
  static int64_t activeSeq(Store& st) ABSL_NO_THREAD_SAFETY_ANALYSIS { return impl(st).active_->seq; }
  static bool hasFrozen(Store& st) ABSL_NO_THREAD_SAFETY_ANALYSIS { return impl(st).frozen_ != nullptr; }
  static int64_t stallBytes(const Store& st) { return impl(st).stallBytes(); }
  static RWLock& mu(Store& st) { return impl(st).mu_; }
  static std::vector<int64_t> parts(Store& st, uint32_t table, uint32_t channel) {
    auto& s = impl(st);
    ReaderLock l(s.mu_);
    auto it = s.registry_.find(chanKey{table, channel});
    return it == s.registry_.end() ? std::vector<int64_t>{} : *it->second;
  }
  static std::vector<int64_t> readOrder(Store& st, uint32_t table, uint32_t channel) {
    auto& s = impl(st);
    ReaderLock l(s.mu_);
    return s.partsInReadOrderLocked(chanKey{table, channel});
  }
  static std::vector<int64_t> partitions(Store& st, uint32_t table) {
    auto& s = impl(st);
    ReaderLock l(s.mu_);
    return s.partitionsOfLocked(table);
  }
  static int64_t nextSeq(Store& st, uint32_t table, int64_t bucket, int64_t level) {
    auto& s = impl(st);
    ReaderLock l(s.mu_);
    return s.nextImmutSeqLocked(table, bucket, level);
  }
  static void markExpiring(Store& st, uint32_t table, int64_t part) {
    auto& s = impl(st);
    MutexLock l(s.retireMu_);
    s.retiring_.insert(partKey{table, part});
  }
  static std::vector<int64_t> reserved(Store& st, uint32_t table) {
    auto& s = impl(st);
    std::vector<int64_t> v = s.reservedParts(table);
    std::sort(v.begin(), v.end());
    return v;
  }
  static viewPtr view(Store& st) { return impl(st).view(); }
  static horizonMap horizons(Store& st, uint32_t table) {
    auto& s = impl(st);
    ReaderLock l(s.mu_);
    auto it = s.deleted_.find(table);
    return it == s.deleted_.end() ? horizonMap{} : *it->second;
  }
  static std::string packPath(Store& st, uint32_t table, int64_t part) { return impl(st).packPath(table, part); }
  // What the store does around writing a part's files anew under an id it used before: the id
  // was freed (moving the part-id epoch) and what was cached of it is dropped.
  static void formedAnew(Store& st, uint32_t table, int64_t part) {
    auto& s = impl(st);
    s.partIdEpoch_.fetch_add(1, std::memory_order_acq_rel);
    s.forgetPart(table, part);
  }
  static void tsMetaPut(Store& st, uint32_t table, int64_t part, uint32_t ch) {
    auto& s = impl(st);
    s.tsMetaPut(table, part, ch, {1, 2, false}, s.tsMetaEpoch());
  }
  static bool tsMetaGet(Store& st, uint32_t table, int64_t part, uint32_t ch, tsMetaEnt* out) {
    auto& s = impl(st);
    return s.tsMetaGet(table, part, ch, out);
  }
  // Runs hook on the reading thread after a read computed a part's extent without the store
  // lock and before it stores it (empty: none). Set while no read runs.
  static void setBeforeExtentPut(Store& st, std::function<void()> hook) { impl(st).beforeExtentPut_ = std::move(hook); }
  // Runs hook in the fold after it copied a table's horizons and before it writes them.
  static void setBeforePersistDeleted(Store& st, std::function<void(uint32_t)> hook) {
    auto& s = impl(st);
    s.beforePersistDeleted_ = std::move(hook);
  }
  // Runs hook on the reading thread before a read opens a part's file or decodes a channel.
  static void setBeforeFileWork(Store& st, std::function<void()> hook) { impl(st).beforeFileWork_ = std::move(hook); }
  // Runs hook at the steps of every compaction ("hinted", "written", "swapped").
  static void setCompactHook(Store& st, std::function<void(std::string_view)> hook) {
    auto& s = impl(st);
    s.compactHook_ = std::move(hook);
  }
  // Runs hook at the steps of every restore ("staged", "moved", "swapped").
  static void setRestoreHook(Store& st, std::function<void(std::string_view)> hook) {
    auto& s = impl(st);
    s.restoreHook_ = std::move(hook);
  }
  // Level-0 ids from `id` up count as crowded (the fold merges the level up first); 0: the
  // store's own limits. Set while nothing folds.
  static void setCrowdedLevel0(Store& st, int64_t id) { impl(st).crowdedLevel0_ = id; }
  // Rows per chunk of the fold's parallel encoding of a channel (a multiple of 8192; 0: the
  // store's own). Set while nothing folds.
  static void setFoldChunkRows(Store& st, int64_t rows) { impl(st).foldChunkRows_ = rows; }
  static void setCompactAheadBytes(Store& st, int64_t bytes) { impl(st).compactAheadBytes_ = bytes; }
  static bool tsMetaHas(Store& st, uint32_t table, int64_t part, uint32_t ch) {
    auto& s = impl(st);
    tsMetaEnt e;
    return s.tsMetaGet(table, part, ch, &e);
  }

  // Every value of the table: the part files of every registered channel and both memtables.
  static std::vector<storedRow> readAll(Store& st, uint32_t table, bool withMem = true) {
    auto& s = impl(st);
    std::vector<storedRow> out;
    std::vector<std::pair<chanKey, std::vector<int64_t>>> regs;
    {
      viewPtr v = s.view();
      for (const auto& [k, list] : v->registry)
        if (k.table == table) regs.emplace_back(k, *list);
      if (withMem) {
        for (const memtable* m : {v->frozenRows(table), v->activeMem()}) {
          if (!m) continue;
          drainedMem dm = m->drain();
          for (const auto& [k, list] : dm.cols) {
            if (k.table != table) continue;
            for (const foldSample& x : list) out.push_back({k.channel, std::string(x.entity), x.ts, x.val});
          }
        }
      }
    }
    for (const auto& [k, list] : regs) {
      for (int64_t p : list) {
        auto add = [&](const segment::Reader& r) {
          Error err = r.ScanAll([&](const segment::Row& row) -> Error {
            out.push_back({k.channel, row.Entity, row.TS, row.Val});
            return {};
          });
          EXPECT_OK(err);
        };
        std::string pack = s.packPath(table, p);
        if (std::filesystem::exists(pack)) {
          auto pr = segment::OpenPack(pack);
          EXPECT_OK(pr);
          if (!pr.has_value()) continue;
          {
            auto r = (*pr)->Channel(k.channel);
            EXPECT_OK(r);
            if (r.has_value() && *r) add(**r);
          }
          (void)(*pr)->Close();
        } else {
          auto r = segment::Reader::Open(s.segPath(k, p));
          EXPECT_OK(r);
          if (r.has_value()) add(**r);
        }
      }
    }
    return out;
  }
};

}  // namespace vorn::engine
