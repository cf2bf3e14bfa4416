// Test support for the store's tests: row and tombstone builders, an in-test schema source,
// realistic segment rows, segment images and packs, and a read view held as a reader holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "record/record.h"
#include "segment/segment.h"
#include "testing/testing.h"

namespace vorn::testing {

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

// Holds the store's current read view, as a reader in the middle of a read does: parts that
// leave the registry meanwhile (a drop, a compaction's inputs) stay on disk, their deletion
// pending, until Release or destruction.
class HeldReadView {
 public:
  explicit HeldReadView(engine::Store& s);
  void Release() { view_.reset(); }

 private:
  std::shared_ptr<const void> view_;
};

}  // namespace vorn::testing
