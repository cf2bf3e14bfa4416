// Test support shared by every package's tests: temporary directories, whole-file helpers,
// an fsync fault seam, row and tombstone builders, an in-test schema source, and realistic
// segment rows and packs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "record/record.h"
#include "segment/segment.h"

namespace vorn::testing {

// A fresh directory under the system's temporary directory ("<prefix>.XXXXXX"), removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vorn_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string ReadBytes(const std::string& path);
// Creates or truncates path and writes data (a failure fails the test).
void WriteBytes(const std::string& path, std::string_view data);
// Replaces the contents of path without truncating it to zero first (on ext4 a truncation to
// zero makes close start a writeback, which turns thousands of rewrites into seconds).
void OverwriteBytes(const std::string& path, std::string_view data);
// Appends data at the end of path.
void AppendBytes(const std::string& path, std::string_view data);
// The size of path in bytes, -1 when it does not exist.
int64_t FileSize(const std::string& path);

// While alive, every fsync through fsutil (files and directories, in every package that
// syncs through it) whose path ends in pathSuffix (every path when empty) fails with errnum.
// It is fsutil's fault hook, so one at a time per process and not with another hook.
class FsyncFault {
 public:
  explicit FsyncFault(int errnum, std::string pathSuffix = "");
  ~FsyncFault();
  FsyncFault(const FsyncFault&) = delete;
  FsyncFault& operator=(const FsyncFault&) = delete;
  // How many fsyncs failed so far.
  int Failures() const;
};

// Row deltas as the store takes them.
record::RowDelta Row(uint32_t table, std::string entity, int64_t ts,
                     std::vector<record::Channel> channels);
record::RowDelta Tombstone(uint32_t table, std::string entity, int64_t ts);
inline record::Channel F64(uint32_t id, double v) { return {id, record::Value::OfF64(v)}; }
inline record::Channel I64(uint32_t id, int64_t v) { return {id, record::Value::OfI64(v)}; }
inline record::Channel Str(uint32_t id, std::string v) {
  return {id, record::Value::OfString(std::move(v))};
}

// A channel definition with the fields reads look at.
engine::ChannelDef ChanDef(uint32_t id, record::Kind kind = record::KindF64,
                           engine::FillPolicy fill = engine::FillNone, int64_t stalenessMs = 0,
                           bool calculated = false, bool indexed = false);

// An in-test schema: tables put or removed at any time, each published as a new definition.
class Schema : public engine::SchemaSource {
 public:
  std::shared_ptr<const engine::TableDef> Table(uint32_t id) const override;
  void Put(engine::TableDef td);
  // A table whose channels have the given kinds; channels in `indexed` get postings.
  void Set(uint32_t id, bool isMutable, const std::map<uint32_t, record::Kind>& channels,
           int retentionDays = 0, const std::set<uint32_t>& indexed = {});
  void Remove(uint32_t id);

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<const engine::TableDef>> tables_;
};

// "dev-0042" for 42: entity names that sort in number order up to 9999.
std::string EntityName(int i);
// Rows sorted by (entity, ts): `entities` entities with `perEntity` rows each, ts stepping by
// 1000 from 1000; floats as random walks, ints rising, texts and bytes from small sets.
std::vector<segment::Row> MakeRows(record::Kind kind, int entities, int perEntity,
                                   uint64_t seed = 1);
// A stand-alone segment image of sorted rows.
std::string SegmentImage(segment::Meta meta, const std::vector<segment::Row>& rows, int blockRows,
                         bool indexed = false);
// Every row of a reader, in file order (a scan error fails the test).
std::vector<segment::Row> AllRows(const segment::Reader& r);

// A pack at path with the given rows per channel (sorted here). compressed stores every
// channel as one Zstandard frame, the older channel encoding.
struct PackRow {
  std::string Entity;
  int64_t TS = 0;
  record::Value Val;
};
void WritePack(const std::string& path, uint32_t table,
               std::map<uint32_t, std::vector<PackRow>> channels, bool compressed = false,
               int blockRows = 0);

}  // namespace vorn::testing
