// Test support for the store's tests: row, schema, segment and pack builders.
#include "testing/store/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "enc/enc.h"
#include "engine/engine_testing.h"

namespace vorn::testing {

// Builds row deltas, table definitions, segment rows, segment images and packs from a few
// arguments. Schema keeps its definitions in a map under a mutex and hands them out as shared
// constant objects, so a reader keeps the one it got after a Put or Remove. Rows from MakeRows are
// already in the order SegmentImage appends them, and AllRows reads a segment back for comparison;
// WritePack sorts its own input.
record::RowDelta Row(uint32_t table, std::string entity, int64_t ts,
                     std::vector<record::Channel> channels) {
  record::RowDelta d;
  d.Table = table;
  d.Entity = std::move(entity);
  d.TS = ts;
  d.Channels = std::move(channels);
  return d;
}

record::RowDelta Tombstone(uint32_t table, std::string entity, int64_t ts) {
  record::RowDelta d = Row(table, std::move(entity), ts, {});
  d.Tombstone = true;
  return d;
}

engine::ChannelDef ChanDef(uint32_t id, record::Kind kind, engine::FillPolicy fill,
                           int64_t stalenessMs, bool calculated, bool indexed) {
  engine::ChannelDef cd;
  cd.ID = id;
  cd.Kind = kind;
  cd.Fill = fill;
  cd.StalenessMs = stalenessMs;
  cd.Calculated = calculated;
  cd.Indexed = indexed;
  return cd;
}

std::shared_ptr<const engine::TableDef> Schema::Table(uint32_t id) const {
  std::lock_guard l(mu_);
  auto it = tables_.find(id);
  return it == tables_.end() ? nullptr : it->second;
}

void Schema::Put(engine::TableDef td) {
  auto p = std::make_shared<const engine::TableDef>(std::move(td));
  std::lock_guard l(mu_);
  // std::move only casts, so p still holds the definition when p->ID is read; the assignment
  // empties it afterwards.
  tables_[p->ID] = std::move(p);
}

void Schema::Set(uint32_t id, bool isMutable, const std::map<uint32_t, record::Kind>& channels,
                 int retentionDays, const std::set<uint32_t>& indexed) {
  engine::TableDef td;
  td.ID = id;
  td.Mutable = isMutable;
  td.RetentionDays = retentionDays;
  for (auto [c, k] : channels) {
    // Put replaces the whole definition, so channels absent from the map are gone, and an id in
    // indexed without a channel has no effect.
    td.Channels[c] = ChanDef(c, k, engine::FillNone, 0, false, indexed.contains(c));
  }
  Put(std::move(td));
}

void Schema::Remove(uint32_t id) {
  std::lock_guard l(mu_);
  tables_.erase(id);
}

// Four digits is a minimum width: 10000 gives "dev-10000", which sorts between "dev-1000" and
// "dev-1001".
std::string EntityName(int i) { return fmt::format("dev-{:04d}", i); }

std::vector<segment::Row> MakeRows(record::Kind kind, int entities, int perEntity, uint64_t seed) {
  std::vector<segment::Row> rows;
  rows.reserve(size_t(entities) * size_t(perEntity));
  uint64_t x = seed;
  auto next = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The state wraps modulo 2^64, so a seed repeats the same rows; the shift keeps the top 31
    // bits because the low bits of such a generator have short periods.
    return x >> 33;
  };
  for (int e = 0; e < entities; e++) {
    double walk = 20.0 + e;
    for (int i = 0; i < perEntity; i++) {
      segment::Row r{EntityName(e), 1000 + int64_t(i) * 1000, {}};
      switch (kind) {
        case record::KindF64:
          // The remainder is 0 to 2000, so a step lies between -0.1 and 0.1; a remainder of 1500
          // adds 0.05.
          walk += (double(next() % 2001) - 1000.0) / 10000.0;
          r.Val = record::Value::OfF64(walk);
          break;
        case record::KindI64:
          // Entity 2, row 5 gives 2000005; values keep rising across entities while perEntity is
          // at most 1000000.
          r.Val = record::Value::OfI64(int64_t(e) * 1000000 + i);
          break;
        case record::KindString:
          r.Val = record::Value::OfString("state-" + std::to_string(next() % 7));
          break;
        default:
          r.Val = record::Value::OfBytes("b" + std::to_string(next() % 5));
          break;
      }
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::string SegmentImage(segment::Meta meta, const std::vector<segment::Row>& rows, int blockRows,
                         bool indexed) {
  segment::StringSink sink;
  segment::Writer w(sink, meta, blockRows);
  w.SetIndexed(indexed);
  for (const segment::Row& r : rows) EXPECT_OK(w.Append(r));
  auto n = w.Seal();
  EXPECT_OK(n);
  if (n) {
    EXPECT_EQ(*n, sink.bytes().size());
  }
  return sink.bytes();
}

std::vector<segment::Row> AllRows(const segment::Reader& r) {
  std::vector<segment::Row> out;
  Error err = r.ScanAll([&](const segment::Row& row) {
    out.push_back(row);
    return Error();
  });
  EXPECT_OK(err);
  return out;
}

void WritePack(const std::string& path, uint32_t table,
               std::map<uint32_t, std::vector<PackRow>> channels, bool compressed, int blockRows) {
  auto pw = segment::NewPackWriter(path, table);
  ASSERT_OK(pw);
  for (auto& [ch, rows] : channels) {
    // Rows with the same entity and timestamp keep the order the caller gave them. The map was
    // passed by value, so the caller's rows stay unsorted.
    std::stable_sort(rows.begin(), rows.end(), [](const PackRow& a, const PackRow& b) {
      return a.Entity != b.Entity ? a.Entity < b.Entity : a.TS < b.TS;
    });
    for (const PackRow& r : rows) (*pw)->NoteEntity(r.Entity);
    // The first row sets the kind for the whole channel, so its rows must share one kind; an empty
    // channel counts as KindF64.
    record::Kind kind = rows.empty() ? record::KindF64 : rows[0].Val.Kind;
    if (!compressed) {
      auto w = (*pw)->Channel(ch, kind, blockRows, false);
      ASSERT_OK(w);
      for (const PackRow& r : rows) ASSERT_OK((*w)->Append(r.Entity, r.TS, r.Val));
      ASSERT_OK((*pw)->EndChannel());
      continue;
    }
    segment::StringSink sink;
    segment::Writer w(sink, segment::Meta{table, ch, kind}, blockRows);
    for (const PackRow& r : rows) ASSERT_OK(w.Append(r.Entity, r.TS, r.Val));
    ASSERT_OK(w.Seal());
    std::string frame;
    enc::ZstdCompress(sink.bytes(), frame);
    // The frame holds a complete sealed segment image, and its size before compression is passed
    // along with it.
    segment::RawChannel raw{kind, segment::EncZstdFrame, sink.bytes().size(), frame};
    ASSERT_OK((*pw)->AddRawChannel(ch, raw, {}));
  }
  Error err = (*pw)->Close();
  ASSERT_OK(err);
}

// The shared pointer to void hides the view's type, yet dropping the last reference still runs the
// original deleter.
HeldReadView::HeldReadView(engine::Store& s) : view_(engine::StoreAccess::view(s)) {}

}  // namespace vorn::testing
