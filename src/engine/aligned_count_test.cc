// The live-row count of mutable tables against the aligned merge it replaces: random parts whose
// entity ranges are disjoint, overlapping or nested, rows updated within and across parts,
// deleted flags, tombstones in the memtables and persisted, the frozen and the active memtable.
#include <algorithm>
#include <random>

#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kMut = 2;
constexpr uint32_t kPresent = 1;  // every row has a value here
constexpr uint32_t kDeleted = 2;  // 0 live, anything else deleted

std::shared_ptr<schemaSource> makeSchema() {
  auto s = std::make_shared<schemaSource>();
  TableDef mut;
  mut.ID = kMut;
  mut.Mutable = true;
  mut.Channels = {{kPresent, chanDef(kPresent)}, {kDeleted, chanDef(kDeleted)}};
  s->Put(mut);
  return s;
}

bool isDeleted(const record::Value& v) { return !(v.F64 == 0); }

// The old path: every row the aligned merge gives, less those whose newest flag is set.
int64_t mergedCount(Store& st, std::span<const uint32_t> chans, int delSlot) {
  int64_t n = 0;
  Error err = st.AlignedRows(kMut, chans, {}, [&](std::string_view, std::span<const Sample> vals, std::span<const bool> present) {
    if (delSlot >= 0 && present[size_t(delSlot)] && isDeleted(vals[size_t(delSlot)].Val)) return Error{};
    n++;
    return Error{};
  });
  EXPECT_OK(err);
  return n;
}

struct countCase {
  const char* name;
  idLayout lay;
  bool persistTombs;  // fold the tombstones into a horizon before the memtables fill
  int blockRows;
};

TEST(AlignedCount, MatchesTheMergeOnRandomParts) {
  const countCase cases[] = {
      {"disjoint parts", idLayout::disjoint, false, 16},
      {"disjoint parts, persisted tombstones", idLayout::disjoint, true, 16},
      {"overlapping parts", idLayout::overlapping, false, 7},
      {"nested parts, persisted tombstones", idLayout::nested, true, 16},
      {"disjoint parts, default blocks", idLayout::disjoint, false, 0},
  };
  for (const countCase& c : cases) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.name, seed));
      std::mt19937 rng(seed);
      std::map<int64_t, std::map<uint32_t, std::vector<packRow>>> packs;
      const int parts = 2 + int(rng() % 4);
      const int perPart = 150 + int(rng() % 200);
      int64_t ts = 1;
      for (int p = 0; p < parts; p++) {
        const auto [lo, hi] = partIDRange(c.lay, p, parts, perPart);
        auto& chans = packs[p];
        for (int i = lo; i < hi; i++) {
          if (rng() % 4 == 0) continue;  // a gap
          const int versions = 1 + int(rng() % 3);
          for (int v = 0; v < versions; v++) {
            ts += 1 + int64_t(rng() % 2);  // parts written later carry later ts
            const int64_t at = (rng() % 10 == 0) ? ts - 1 : ts;
            if (rng() % 8 != 0) chans[kPresent].push_back({sharedPrefixID(i), at, Value::OfF64(double(i))});
            if (rng() % 5 != 0) chans[kDeleted].push_back({sharedPrefixID(i), at, Value::OfF64(rng() % 3 == 0 ? 1 : 0)});
          }
        }
      }
      const int top = parts * perPart;
      sourcedStore st(makeSchema());
      writeSortedPacks(st.dir(), kMut, packs, rng, c.blockRows);
      st.open();
      auto memRows = [&](int n) {
        return randomMemRows(kMut, top, n, ts, rng, [](uint32_t kind, int) -> std::vector<record::Channel> {
          switch (kind) {
            case 0:
              return {F64(kDeleted, 1)};
            case 1:
              return {F64(kDeleted, 0)};
            default:
              return {F64(kPresent, 7)};
          }
        });
      };
      if (c.persistTombs) foldRandomTombstones(st, kMut, top, ts, rng);
      st.freeze(memRows(40));
      st.activeRows(memRows(40));

      const uint32_t both[] = {kPresent, kDeleted};
      const uint32_t flagFirst[] = {kDeleted, kPresent};
      const uint32_t presentOnly[] = {kPresent};
      struct request {
        std::span<const uint32_t> chans;
        int delSlot;
      };
      for (const request& r : {request{both, 1}, request{flagFirst, 0}, request{presentOnly, -1}, request{both, -1}}) {
        const int64_t want = mergedCount(*st, r.chans, r.delSlot);
        auto got = st->CountAlignedRows(kMut, r.chans, r.delSlot, isDeleted, {});
        ASSERT_OK(got);
        EXPECT_EQ(*got, want) << r.chans.size() << " channels, deleted slot " << r.delSlot;
        EXPECT_GT(want, 0);
      }
    }
  }
}

// A count that is cancelled ends with the read's cancel error, not a partial figure.
TEST(AlignedCount, CancelledCountFails) {
  sourcedStore st(makeSchema());
  std::map<uint32_t, std::vector<packRow>> chans;
  for (int i = 0; i < 5000; i++) chans[kPresent].push_back({sharedPrefixID(i), 1, Value::OfF64(1)});
  writePack(st.dir(), kMut, 0, chans, false, 64);
  st.open();
  const uint32_t one[] = {kPresent};
  auto got = st->CountAlignedRows(kMut, one, -1, isDeleted, [] { return true; });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrReadCanceled));
  auto all = st->CountAlignedRows(kMut, one, -1, isDeleted, [] { return false; });
  ASSERT_OK(all);
  EXPECT_EQ(*all, 5000);
}

}  // namespace
}  // namespace vorn::engine::readtest
