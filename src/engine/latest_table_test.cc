// The newest values of several channels as entity-sorted columns (LatestColumns) against a
// brute-force model of every row written and against LatestByEntity of each channel: on many
// packs of small blocks whose entity runs cross block and pack boundaries, late rows, rows
// written again at the same ts with other values (the later part in read order wins, within
// a part the later row, the memtable beats every part, the active memtable the frozen one),
// channels that some entities never wrote, tombstones (buffered and persisted), and again
// after everything was folded and compacted.
#include <random>

#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kT = 1;
constexpr int kEnts = 24;

std::shared_ptr<schemaSource> schemaOf(bool isMutable) {
  auto s = std::make_shared<schemaSource>();
  TableDef td;
  td.ID = kT;
  td.Mutable = isMutable;
  td.Channels = {{1, chanDef(1)},
                 {2, chanDef(2, FillHold)},
                 {3, chanDef(3, FillNone, 0, false, record::KindI64)},
                 {4, chanDef(4, FillNone, 0, false, record::KindString)}};
  s->Put(td);
  return s;
}

Value valueOf(uint32_t ch, uint64_t v) {
  switch (ch) {
    case 3:
      return Value::OfI64(int64_t(v % 1000));
    case 4:
      return Value::OfString(fmt::format("text value {}", v % 50));  // longer than a short string
    default:
      return Value::OfF64(double(v % 977) / 8);
  }
}

std::string entName(int e) { return fmt::format("e{:02d}", e); }

// Every row written, with the rank of its place: among equal ts the greater rank wins.
struct modelRow {
  uint32_t ch;
  std::string ent;
  int64_t ts;
  Value val;
  int64_t rank;
  bool mem = false;  // in a memtable
};

struct model {
  std::vector<modelRow> rows;
  std::map<std::string, int64_t> horizon;

  // The newest visible value of every entity of the channel.
  std::map<std::string, Sample> newest(uint32_t ch) const {
    std::map<std::string, std::pair<int64_t, Sample>> best;  // rank, sample
    for (const modelRow& r : rows) {
      if (r.ch != ch) continue;
      auto it = best.find(r.ent);
      if (it == best.end() || r.ts > it->second.second.TS || (r.ts == it->second.second.TS && r.rank > it->second.first)) {
        best[r.ent] = {r.rank, Sample{r.ts, r.val}};
      }
    }
    std::map<std::string, Sample> out;
    for (const auto& [e, b] : best) {
      auto h = horizon.find(e);
      if (h != horizon.end() && h->second >= b.second.TS) continue;
      out.emplace(e, b.second);
    }
    return out;
  }
};

// The entities with a row in [from, to], and every memtable entity (listed whatever its ts).
std::vector<std::string> entitiesIn(const model& m, int64_t from, int64_t to) {
  std::set<std::string> out;
  for (const modelRow& r : m.rows) {
    if (r.ts >= from && r.ts <= to) out.insert(r.ent);
  }
  return {out.begin(), out.end()};
}

struct shape {
  const char* name;
  bool isMutable;
  int packs;
  int blockRows;
  bool missing;   // entities missing from some packs and channels
  bool late;      // packs also hold rows older than earlier packs' rows
  bool repeats;   // rows of an earlier pack written again with other values
  bool multi;     // several values at one ts within a pack
  bool memtable;  // frozen and active rows
  bool tombs;     // tombstones of some entities
  bool foldTombs; // tombstones folded into persisted horizons
};

void build(sourcedStore& st, model& m, const shape& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int p = 0; p < c.packs; p++) {
    std::map<uint32_t, std::vector<packRow>> chans;
    int64_t seq = 0;  // within a pack the later row (rows are sorted stably) wins ties
    auto put = [&](uint32_t ch, const std::string& ent, int64_t ts, Value v) {
      m.rows.push_back({ch, ent, ts, v, int64_t(p) * 1000000 + seq++});
      chans[ch].push_back({ent, ts, std::move(v)});
    };
    for (int e = 0; e < kEnts; e++) {
      if (c.missing && rng() % 5 == 0) continue;
      const std::string ent = entName(e);
      const int rows = 1 + int(rng() % 30);
      int64_t base = 1000 + int64_t(p) * 100000;
      if (c.late && rng() % 3 == 0) base = 1000 + int64_t(rng() % uint64_t(c.packs)) * 100000 + 500;
      for (int i = 0; i < rows; i++) {
        const int64_t ts = base + int64_t(i) * 1000;
        for (uint32_t ch = 1; ch <= 4; ch++) {
          if (c.missing && ch > 1 && rng() % 4 == 0) continue;
          put(ch, ent, ts, valueOf(ch, rng()));
          if (c.multi && rng() % 5 == 0) put(ch, ent, ts, valueOf(ch, rng()));
        }
      }
      // The newest rows of an entity written again with other values: ties in this pack.
      if (c.repeats && p > 0 && e % 3 == 0) {
        const int64_t ts = base + int64_t(rows - 1) * 1000;
        for (uint32_t ch = 1; ch <= 4; ch++) put(ch, ent, ts, valueOf(ch, rng()));
      }
    }
    if (c.repeats && p > 0) {
      // The newest rows so far of some entities again, with other values: the same ts in a
      // later pack in read order (this one, or an older ts when the entity wrote on here).
      for (int e = p % 4; e < kEnts; e += 4) {
        for (uint32_t ch = 1; ch <= 4; ch++) {
          const std::map<std::string, Sample> cur = m.newest(ch);
          auto it = cur.find(entName(e));
          if (it != cur.end()) put(ch, it->first, it->second.TS, valueOf(ch, rng()));
        }
      }
    }
    writePack(st.dir(), kT, packID(0, 0, p), std::move(chans), false, c.blockRows);
  }
  st.open();
  int64_t memSeq = 0;
  auto rowsAt = [&](int64_t lo, int n, int64_t rankBase) {
    std::vector<RowDelta> out;
    for (int k = 0; k < n; k++) {
      const int e = int(rng() % (kEnts + 4));  // also entities that no pack holds
      const int64_t ts = lo + int64_t(rng() % 40) * 1000;
      std::vector<record::Channel> cells;
      for (uint32_t ch = 1; ch <= 4; ch++) {
        if (rng() % 4 == 0) continue;
        Value v = valueOf(ch, rng());
        m.rows.push_back({ch, entName(e), ts, v, rankBase + memSeq++, true});
        cells.push_back({ch, std::move(v)});
      }
      if (cells.empty()) continue;
      out.push_back(Row(kT, entName(e), ts, std::move(cells)));
    }
    return out;
  };
  if (c.tombs) {
    std::vector<RowDelta> t;
    for (int e = 0; e < kEnts; e += 4) {
      int64_t ts = 1000 + int64_t(rng() % uint64_t(c.packs)) * 100000 + int64_t(rng() % 30) * 1000;
      // Some at exactly a value's ts: the horizon hides values at it too.
      const std::map<std::string, Sample> cur = m.newest(2);
      if (e % 8 == 0 && cur.contains(entName(e))) ts = cur.at(entName(e)).TS;
      t.push_back(Tombstone(kT, entName(e), ts));
      m.horizon[entName(e)] = std::max(m.horizon[entName(e)], ts);
    }
    st.activeRows(t);
    if (c.foldTombs) st.foldAll();
  }
  if (c.memtable) {
    const int64_t newest = 1000 + int64_t(c.packs - 1) * 100000;
    // Some entities' newest ts once more, so that the frozen rows tie with the files and the
    // active rows with the frozen ones.
    auto ties = [&](int64_t rankBase) {
      std::vector<RowDelta> out;
      for (int e = 0; e < kEnts; e += 3) {
        std::vector<record::Channel> cells;
        int64_t ts = kMinTS;
        for (uint32_t ch = 1; ch <= 4; ch++) {
          const std::map<std::string, Sample> cur = m.newest(ch);
          auto it = cur.find(entName(e));
          if (it == cur.end() || (ts != kMinTS && it->second.TS != ts)) continue;
          ts = it->second.TS;
          Value v = valueOf(ch, rng());
          m.rows.push_back({ch, entName(e), ts, v, rankBase + memSeq++, true});
          cells.push_back({ch, std::move(v)});
        }
        if (!cells.empty()) out.push_back(Row(kT, entName(e), ts, std::move(cells)));
      }
      return out;
    };
    std::vector<RowDelta> frozen = rowsAt(newest, 60, int64_t(1) << 40);
    for (RowDelta& d : ties(int64_t(1) << 40)) frozen.push_back(std::move(d));
    st.freeze(frozen);
    std::vector<RowDelta> active = ties(int64_t(1) << 41);
    for (RowDelta& d : rowsAt(newest, 60, int64_t(1) << 41)) active.push_back(std::move(d));
    st.activeRows(active);
  }
}

std::string textOf(const Value& v) {
  switch (v.Kind) {
    case record::KindI64:
      return fmt::format("{}", v.I64);
    case record::KindF64:
      return fmt::format("{}", v.F64);
    default:
      return fmt::format("'{}'", v.Str);
  }
}

// The entries in which two answers differ, one line each; empty when they are equal.
std::string diff(const std::map<std::string, Sample>& got, const std::map<std::string, Sample>& want) {
  std::string out;
  auto show = [](const std::map<std::string, Sample>& m, const std::string& e) {
    auto it = m.find(e);
    return it == m.end() ? std::string("none") : fmt::format("{}@{}", textOf(it->second.Val), it->second.TS);
  };
  std::set<std::string> ents;
  for (const auto& [e, v] : got) ents.insert(e);
  for (const auto& [e, v] : want) ents.insert(e);
  for (const std::string& e : ents) {
    auto g = got.find(e);
    auto w = want.find(e);
    if (g != got.end() && w != want.end() && g->second == w->second) continue;
    out += fmt::format("{}: got {} want {}\n", e, show(got, e), show(want, e));
  }
  return out;
}

// LatestColumns of chans against the model and against LatestByEntity of each channel.
void check(Store& s, const model& m, const std::vector<uint32_t>& chans) {
  SCOPED_TRACE(fmt::format("channels {}", fmt::join(chans, ",")));
  auto got = s.LatestColumns(kT, chans);
  ASSERT_OK(got);
  ASSERT_EQ(got->Chans.size(), chans.size());
  std::set<std::string> ents;
  std::vector<std::map<std::string, Sample>> want;
  for (uint32_t ch : chans) {
    want.push_back(m.newest(ch));
    for (const auto& [e, v] : want.back()) ents.insert(e);
  }
  EXPECT_EQ(got->Entities, std::vector<std::string>(ents.begin(), ents.end()));
  for (size_t c = 0; c < chans.size(); c++) {
    SCOPED_TRACE(chans[c]);
    const NewestColumns::Column& col = got->Chans[c];
    ASSERT_EQ(col.Has.size(), got->Entities.size());
    ASSERT_EQ(col.Vals.size(), got->Entities.size());
    std::map<std::string, Sample> have;
    for (size_t k = 0; k < got->Entities.size(); k++) {
      if (col.Has[k]) have.emplace(got->Entities[k], col.Vals[k]);
    }
    EXPECT_EQ(diff(have, want[c]), "") << "against the model";
    auto one = s.LatestByEntity(kT, chans[c]);
    ASSERT_OK(one);
    const std::map<std::string, Sample> byEntity(one->begin(), one->end());
    EXPECT_EQ(diff(have, byEntity), "") << "against LatestByEntity";
  }
}

void checkAll(Store& s, const model& m) {
  for (const std::vector<uint32_t>& chans :
       std::vector<std::vector<uint32_t>>{{1, 2, 3, 4}, {4, 1}, {3}, {2, 9}, {}}) {
    check(s, m, chans);
  }
  // Entity lists: every entity, windows that hold whole packs, cut packs, one ts, none.
  for (auto [from, to] : std::vector<std::pair<int64_t, int64_t>>{{kMinTS, kMaxTS},
                                                                  {0, 99999},
                                                                  {0, 250000},
                                                                  {101000, 199999},
                                                                  {5500, 305000},
                                                                  {101000, 101000},
                                                                  {kMinTS, 15000},
                                                                  {300000, kMaxTS},
                                                                  {300, 200}}) {
    SCOPED_TRACE(fmt::format("entities in [{}, {}]", from, to));
    auto got = s.EntitiesInRange(kT, from, to);
    ASSERT_OK(got);
    EXPECT_EQ(*got, entitiesIn(m, from, to));
  }
}

TEST(LatestColumns, EqualsTheModelAndLatestByEntity) {
  const std::vector<shape> shapes = {
      {"one pack", false, 1, 8, false, false, false, false, false, false, false},
      {"packs in time order, every entity in each", false, 6, 5, false, false, false, false, false, false, false},
      {"entities missing from packs and channels", false, 6, 4, true, false, false, false, false, false, false},
      {"late rows across packs", false, 6, 7, true, true, false, false, false, false, false},
      {"rows written again", false, 5, 3, false, true, true, true, false, false, false},
      {"memtable rows", false, 5, 8, true, true, true, false, true, false, false},
      {"mutable table with buffered tombstones", true, 5, 6, true, true, true, true, true, true, false},
      {"mutable table with persisted tombstones", true, 5, 6, true, false, true, false, true, true, true},
  };
  for (const shape& c : shapes) {
    SCOPED_TRACE(c.name);
    for (uint64_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(seed);
      sourcedStore st(schemaOf(c.isMutable));
      model m;
      build(st, m, c, seed);
      for (int round = 0; round < 2; round++) {  // the second finds the tails cached
        SCOPED_TRACE(round);
        checkAll(*st, m);
      }
      st.foldAll();
      // A mutable table folds into runs, which come before the packs in read order (there
      // the packs are read as attached packages).
      for (modelRow& r : m.rows) {
        if (c.isMutable && r.mem) r.rank -= int64_t(1) << 42;
        r.mem = false;
      }
      SCOPED_TRACE("folded");
      checkAll(*st, m);
      ASSERT_OK((c.isMutable ? st->CompactTable(kT) : st->ReindexTable(kT)));
      SCOPED_TRACE("compacted");
      checkAll(*st, m);
    }
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
