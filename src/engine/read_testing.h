// Test support of the engine's reads: a schema with fill policies, packs written straight into
// a store's part directories (any part id and level, plain or as Zstandard frames), and a
// store whose rows sit in packs, a frozen generation (kept by a failing fold) and the active one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "enc/enc.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "segment/segment.h"

namespace vorn::engine::readtest {

namespace fs = std::filesystem;
using record::RowDelta;
using record::Value;

using schemaSource = vorn::testing::Schema;

inline ChannelDef chanDef(uint32_t id, FillPolicy fill = FillNone, int64_t staleness = 0, bool calculated = false,
                          record::Kind kind = record::KindF64) {
  ChannelDef cd;
  cd.ID = id;
  cd.Kind = kind;
  cd.Fill = fill;
  cd.StalenessMs = staleness;
  cd.Calculated = calculated;
  return cd;
}

using packRow = vorn::testing::PackRow;

// Writes data/t<table>/p<part>/pack.seg below dir.
inline void writePack(const std::string& dir, uint32_t table, int64_t part,
                      std::map<uint32_t, std::vector<packRow>> chans, bool compressed = false, int blockRows = 0) {
  std::string pdir = fmt::format("{}/data/t{}/p{}", dir, table, part);
  fs::create_directories(pdir);
  vorn::testing::WritePack(pdir + "/pack.seg", table, std::move(chans), compressed, blockRows);
}

// Random parts of a mutable table, for the model tests of its reads: parts whose id ranges are
// disjoint, overlapping or nested.
enum class idLayout { disjoint, overlapping, nested };

// Ids sharing a long prefix, ordered as their numbers are.
inline std::string sharedPrefixID(int i) { return fmt::format("0190f3a2-7c4e-7d{:06d}", i); }

// The id numbers [lo, hi) of part p of parts, each of about perPart ids.
inline std::pair<int, int> partIDRange(idLayout lay, int p, int parts, int perPart) {
  switch (lay) {
    case idLayout::overlapping:
      return {p * perPart / 2, p * perPart / 2 + perPart};
    case idLayout::nested:
      return {p * 10, parts * perPart - p * 10};
    case idLayout::disjoint:
      break;
  }
  return {p * perPart, p * perPart + perPart};
}

// Writes each part's rows, sorted by (id, ts), compressed or not at random, in blocks of
// blockRows.
inline void writeSortedPacks(const std::string& dir, uint32_t table,
                             std::map<int64_t, std::map<uint32_t, std::vector<packRow>>>& packs, std::mt19937& rng,
                             int blockRows) {
  for (auto& [part, chans] : packs) {
    for (auto& [ch, rows] : chans) {
      std::stable_sort(rows.begin(), rows.end(), [](const packRow& a, const packRow& b) {
        return std::tie(a.Entity, a.TS) < std::tie(b.Entity, b.TS);
      });
    }
    writePack(dir, table, part, chans, rng() % 2 == 0, blockRows);
  }
}

// Opens a store over packs already written; frozen rows are appended and rotated out by a
// merge whose fold fails (so they stay in the frozen generation), then active rows appended.
class sourcedStore {
 public:
  explicit sourcedStore(std::shared_ptr<schemaSource> schema) : schema_(std::move(schema)) {}
  std::string dir() const { return tmp_.path() + "/db"; }
  // caches: the node's shared read caches (absent: the store makes its own).
  void open(std::shared_ptr<ReadCaches> caches = nullptr) {
    Options o;
    o.Dir = dir();
    o.Caches = std::move(caches);
    o.BeforeFold = [this]() -> Error { return failFold_ ? Errorf("test: fold refused") : Error{}; };
    auto s = Store::Open(o, schema_);
    ASSERT_OK(s);
    store_ = std::move(*s);
  }
  void freeze(const std::vector<RowDelta>& rows) {
    if (rows.empty()) return;
    ASSERT_OK(store_->AppendBatch(rows));
    failFold_ = true;
    EXPECT_FALSE(store_->MergeNow().ok());
    EXPECT_TRUE(StoreAccess::hasFrozen(*store_));
  }
  void activeRows(const std::vector<RowDelta>& rows) {
    if (rows.empty()) return;
    ASSERT_OK(store_->AppendBatch(rows));
  }
  // Folds everything (frozen and active) into parts.
  void foldAll() {
    failFold_ = false;
    ASSERT_OK(store_->MergeNow());
  }
  void close() { store_.reset(); }
  Store& operator*() { return *store_; }
  Store* operator->() { return store_.get(); }

 private:
  TempDir tmp_;
  std::shared_ptr<schemaSource> schema_;
  std::unique_ptr<Store> store_;
  bool failFold_ = false;
};

// n memtable changes of random ids below top + 40, each one ts later: a quarter tombstones,
// the others the channels change(kind, k) gives for kind 0, 1 or 2 (k counts the changes).
template <class F>
std::vector<RowDelta> randomMemRows(uint32_t table, int top, int n, int64_t& ts, std::mt19937& rng, F&& change) {
  std::vector<RowDelta> rows;
  for (int k = 0; k < n; k++) {
    const int i = int(rng() % uint32_t(top + 40));
    ts += 1;
    const uint32_t kind = rng() % 4;
    if (kind == 0) {
      rows.push_back(Tombstone(table, sharedPrefixID(i), ts));
    } else {
      rows.push_back(Row(table, sharedPrefixID(i), ts, change(kind - 1, k)));
    }
  }
  return rows;
}

// Deletes 30 random ids below top and folds the tombstones into parts.
inline void foldRandomTombstones(sourcedStore& st, uint32_t table, int top, int64_t& ts, std::mt19937& rng) {
  std::vector<RowDelta> tombs;
  for (int k = 0; k < 30; k++) tombs.push_back(Tombstone(table, sharedPrefixID(int(rng() % uint32_t(top))), ts++));
  st.activeRows(tombs);
  st.foldAll();
}

}  // namespace vorn::engine::readtest
