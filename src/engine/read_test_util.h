// Test support of the engine's reads: a schema with fill policies, packs written straight into
// a store's part directories (any part id and level, plain or as Zstandard frames), and a
// store whose rows sit in packs, a frozen generation (kept by a failing fold) and the active one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "enc/enc.h"
#include "engine/engine.h"
#include "engine/test_util.h"
#include "segment/segment.h"

namespace vorn::engine::readtest {

namespace fs = std::filesystem;
using record::RowDelta;
using record::Value;

class schemaSource : public SchemaSource {
 public:
  std::shared_ptr<const TableDef> Table(uint32_t id) const override {
    std::lock_guard l(mu_);
    auto it = tables_.find(id);
    return it == tables_.end() ? nullptr : it->second;
  }
  void Put(TableDef td) {
    std::lock_guard l(mu_);
    tables_[td.ID] = std::make_shared<TableDef>(std::move(td));
  }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<const TableDef>> tables_;
};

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

struct packRow {
  std::string entity;
  int64_t ts;
  Value val;
};

// Writes data/t<table>/p<part>/pack.seg below dir; rows of each channel are sorted here.
// compressed stores every channel as one Zstandard frame (the older encoding budgets charge).
inline void writePack(const std::string& dir, uint32_t table, int64_t part,
                      std::map<uint32_t, std::vector<packRow>> chans, bool compressed = false, int blockRows = 0) {
  std::string pdir = fmt::format("{}/data/t{}/p{}", dir, table, part);
  fs::create_directories(pdir);
  auto pw = segment::NewPackWriter(pdir + "/pack.seg", table);
  ASSERT_TRUE(pw.has_value()) << pw.error().message();
  for (auto& [ch, rows] : chans) {
    std::stable_sort(rows.begin(), rows.end(), [](const packRow& a, const packRow& b) {
      return a.entity != b.entity ? a.entity < b.entity : a.ts < b.ts;
    });
    for (const packRow& r : rows) (*pw)->NoteEntity(r.entity);
    record::Kind kind = rows.empty() ? record::KindF64 : rows[0].val.Kind;
    if (!compressed) {
      auto w = (*pw)->Channel(ch, kind, blockRows, false);
      ASSERT_TRUE(w.has_value());
      for (const packRow& r : rows) ASSERT_TRUE((*w)->Append(r.entity, r.ts, r.val).ok());
      ASSERT_TRUE((*pw)->EndChannel().ok());
      continue;
    }
    segment::StringSink sink;
    segment::Writer w(sink, segment::Meta{table, ch, kind}, blockRows);
    for (const packRow& r : rows) ASSERT_TRUE(w.Append(r.entity, r.ts, r.val).ok());
    ASSERT_TRUE(w.Seal().has_value());
    std::string frame;
    enc::ZstdCompress(sink.bytes(), frame);
    segment::RawChannel raw{kind, segment::EncZstdFrame, sink.bytes().size(), frame};
    ASSERT_TRUE((*pw)->AddRawChannel(ch, raw, {}).ok());
  }
  Error err = (*pw)->Close();
  ASSERT_TRUE(err.ok()) << err.message();
}

inline RowDelta row(uint32_t table, std::string e, int64_t ts, std::vector<record::Channel> chans) {
  RowDelta d;
  d.Table = table;
  d.Entity = std::move(e);
  d.TS = ts;
  d.Channels = std::move(chans);
  return d;
}
inline RowDelta tombstone(uint32_t table, std::string e, int64_t ts) {
  RowDelta d = row(table, std::move(e), ts, {});
  d.Tombstone = true;
  return d;
}

struct tempDir {
  std::string path;
  tempDir() {
    char tmpl[] = "/tmp/engine_read_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempDir() { fs::remove_all(path); }
};

// Opens a store over packs already written; frozen rows are appended and rotated out by a
// merge whose fold fails (so they stay in the frozen generation), then active rows appended.
class sourcedStore {
 public:
  explicit sourcedStore(std::shared_ptr<schemaSource> schema) : schema_(std::move(schema)) {}
  std::string dir() const { return tmp_.path + "/db"; }
  void open() {
    Options o;
    o.Dir = dir();
    o.BeforeFold = [this]() -> Error { return failFold_ ? Errorf("test: fold refused") : Error{}; };
    auto s = Store::Open(o, schema_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }
  void freeze(const std::vector<RowDelta>& rows) {
    if (rows.empty()) return;
    ASSERT_TRUE(store_->AppendBatch(rows).ok());
    failFold_ = true;
    EXPECT_FALSE(store_->MergeNow().ok());
    EXPECT_TRUE(StoreAccess::hasFrozen(*store_));
  }
  void activeRows(const std::vector<RowDelta>& rows) {
    if (rows.empty()) return;
    ASSERT_TRUE(store_->AppendBatch(rows).ok());
  }
  // Folds everything (frozen and active) into parts.
  void foldAll() {
    failFold_ = false;
    ASSERT_TRUE(store_->MergeNow().ok());
  }
  Store& operator*() { return *store_; }
  Store* operator->() { return store_.get(); }

 private:
  tempDir tmp_;
  std::shared_ptr<schemaSource> schema_;
  std::unique_ptr<Store> store_;
  bool failFold_ = false;
};

}  // namespace vorn::engine::readtest
