// The point read of one row (RowInto) against the newest-value read of every channel it
// replaces (ShadowInto) and against the aligned merge, and the aligned merge on several
// threads against the merge on one: random parts whose id ranges are disjoint, overlapping or
// nested, rows updated within and across parts, tombstones in the memtables and persisted,
// the frozen and the active memtable, text and number channels, with and without the shared
// block cache, ids present and absent.
#include <algorithm>
#include <random>

#include "engine/aligned_inputs.h"
#include "engine/read_caches.h"
#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kMut = 2;
constexpr uint32_t kNum = 1;
constexpr uint32_t kFlag = 2;
constexpr uint32_t kText = 3;

std::shared_ptr<schemaSource> makeSchema() {
  auto s = std::make_shared<schemaSource>();
  TableDef mut;
  mut.ID = kMut;
  mut.Mutable = true;
  mut.Channels = {{kNum, chanDef(kNum)},
                  {kFlag, chanDef(kFlag)},
                  {kText, chanDef(kText, FillNone, 0, false, record::KindString)}};
  s->Put(mut);
  return s;
}

struct pointCase {
  const char* name;
  idLayout lay;
  bool persistTombs;
  int blockRows;
  bool sharedCaches;
};

// The rows of one part: per channel, sorted by (id, ts).
using partRows = std::map<uint32_t, std::vector<packRow>>;

void expectSame(const Sample& a, const Sample& b, std::string_view what) {
  EXPECT_EQ(a.TS, b.TS) << what;
  EXPECT_EQ(a.Val.Kind, b.Val.Kind) << what;
  EXPECT_EQ(a.Val.F64, b.Val.F64) << what;
  EXPECT_EQ(a.Val.Str, b.Val.Str) << what;
}

// Random parts of the case's layout written and opened in st, with tombstones persisted or
// not and rows in the frozen and the active memtable; *top is the number of ids the parts span.
void openRandomStore(const pointCase& c, uint32_t seed, sourcedStore& st, int* top) {
  std::mt19937 rng(seed);
  std::map<int64_t, partRows> packs;
  const int parts = 2 + int(rng() % 4);
  const int perPart = 100 + int(rng() % 150);
  int64_t ts = 1;
  for (int p = 0; p < parts; p++) {
    const auto [lo, hi] = partIDRange(c.lay, p, parts, perPart);
    partRows& chans = packs[p];
    for (int i = lo; i < hi; i++) {
      if (rng() % 4 == 0) continue;
      const int versions = 1 + int(rng() % 3);
      for (int v = 0; v < versions; v++) {
        ts += 1 + int64_t(rng() % 2);
        const int64_t at = (rng() % 10 == 0) ? ts - 1 : ts;  // some versions share a ts
        if (rng() % 6 != 0) chans[kNum].push_back({sharedPrefixID(i), at, Value::OfF64(double(rng() % 1000))});
        if (rng() % 5 != 0) chans[kFlag].push_back({sharedPrefixID(i), at, Value::OfF64(rng() % 3 == 0 ? 1 : 0)});
        if (rng() % 3 != 0) chans[kText].push_back({sharedPrefixID(i), at, Value::OfString(fmt::format("t{}", rng() % 50))});
      }
    }
  }
  *top = parts * perPart;
  writeSortedPacks(st.dir(), kMut, packs, rng, c.blockRows);
  st.open(c.sharedCaches ? NewReadCaches(int64_t(4) << 20) : nullptr);
  auto memRows = [&](int n) {
    return randomMemRows(kMut, *top, n, ts, rng, [](uint32_t kind, int k) -> std::vector<record::Channel> {
      switch (kind) {
        case 0:
          return {F64(kFlag, 1)};
        case 1:
          return {vorn::testing::Str(kText, fmt::format("m{}", k))};
        default:
          return {F64(kNum, 7), F64(kFlag, 0)};
      }
    });
  };
  if (c.persistTombs) foldRandomTombstones(st, kMut, *top, ts, rng);
  st.freeze(memRows(40));
  st.activeRows(memRows(40));
}

const pointCase kCases[] = {
    {"disjoint parts", idLayout::disjoint, false, 16, false},
    {"overlapping parts, shared caches", idLayout::overlapping, false, 7, true},
    {"nested parts, persisted tombstones", idLayout::nested, true, 16, true},
    {"overlapping parts, persisted tombstones", idLayout::overlapping, true, 5, false},
    {"disjoint parts, default blocks, shared caches", idLayout::disjoint, false, 0, true},
};

TEST(RowPoint, MatchesTheNewestValueReadsOnRandomParts) {
  for (const pointCase& c : kCases) {
    for (uint32_t seed = 1; seed <= 5; seed++) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.name, seed));
      sourcedStore st(makeSchema());
      int top = 0;
      openRandomStore(c, seed, st, &top);
      if (::testing::Test::HasFatalFailure()) return;

      // The aligned merge's rows, by id.
      const uint32_t all[] = {kNum, kFlag, kText};
      std::map<std::string, std::vector<std::optional<Sample>>> merged;
      ASSERT_OK(st->AlignedRows(kMut, all, {}, [&](std::string_view e, std::span<const Sample> vals,
                                                   std::span<const bool> present) {
        auto& row = merged[std::string(e)];
        for (size_t i = 0; i < vals.size(); i++) row.push_back(present[i] ? std::optional<Sample>(vals[i]) : std::nullopt);
        return Error{};
      }));
      ASSERT_FALSE(merged.empty());

      const std::vector<std::vector<uint32_t>> requests = {{kNum, kFlag, kText}, {kText, kNum}, {kFlag}, {kText}};
      std::unique_ptr<ReadSession> rs = st->NewReadSession();
      absl::flat_hash_map<uint32_t, Sample> shadow;
      int found = 0;
      // Every id twice (the second time from what the first put in the caches), and ids no
      // part holds.
      for (int round = 0; round < 2; round++) {
        for (int i = 0; i < top + 50; i++) {
          const std::string id = sharedPrefixID(i);
          ASSERT_OK(rs->ShadowInto(kMut, id, shadow));
          auto m = merged.find(id);
          for (const std::vector<uint32_t>& req : requests) {
            std::vector<Sample> vals(req.size());
            std::unique_ptr<bool[]> present(new bool[req.size()]());
            ASSERT_OK(rs->RowInto(kMut, id, req, vals, std::span<bool>(present.get(), req.size())));
            for (size_t k = 0; k < req.size(); k++) {
              const std::string what = fmt::format("id {} channel {} round {}", i, req[k], round);
              auto it = shadow.find(req[k]);
              ASSERT_EQ(present[k], it != shadow.end()) << what;
              if (!present[k]) continue;
              found++;
              expectSame(vals[k], it->second, what);
              // The merge hides a row whose newest values are all at or before its horizon;
              // a row it passes has the same value in every channel the point read finds.
              ASSERT_TRUE(m != merged.end()) << what;
              const size_t slot = size_t(std::find(std::begin(all), std::end(all), req[k]) - std::begin(all));
              ASSERT_TRUE(m->second[slot].has_value()) << what;
              expectSame(vals[k], *m->second[slot], what);
            }
          }
        }
      }
      EXPECT_GT(found, 0);
      rs->Close();
    }
  }
}

// One aligned-rows read as "id: value|value|-" lines, stopped after stopAfter rows (0: never).
std::vector<std::string> alignedLines(Store& st, std::span<const uint32_t> chans, std::string_view after,
                                      size_t stopAfter) {
  std::vector<std::string> out;
  Error err = st.AlignedRowsAfter(kMut, chans, {}, after,
                                  [&](std::string_view e, std::span<const Sample> vals, std::span<const bool> present) {
                                    std::string line = fmt::format("{}:", e);
                                    for (size_t i = 0; i < vals.size(); i++) {
                                      if (!present[i]) {
                                        line += " -";
                                        continue;
                                      }
                                      line += fmt::format(" {}@{}", vals[i].Val.Kind == record::KindString
                                                                        ? vals[i].Val.Str
                                                                        : fmt::format("{}", vals[i].Val.F64),
                                                          vals[i].TS);
                                    }
                                    out.push_back(std::move(line));
                                    return stopAfter > 0 && out.size() >= stopAfter ? ErrStopScan : Error{};
                                  });
  EXPECT_OK(err);
  return out;
}

// Big reads are merged by id ranges on several threads: the rows, their order and their values
// equal the merge on the calling thread alone, from the start, after an id, and when the
// reader stops early.
TEST(RowPoint, ParallelMergeEqualsTheSerialMerge) {
  struct restoreWorkers {
    ~restoreWorkers() { setAlignedMergeWorkers(0); }
  } restore;
  const uint64_t parallelBefore = parallelAlignedReads();
  for (const pointCase& c : kCases) {
    if (c.blockRows == 0) continue;  // default blocks: too few to share out
    for (uint32_t seed = 1; seed <= 4; seed++) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.name, seed));
      sourcedStore st(makeSchema());
      int top = 0;
      openRandomStore(c, seed, st, &top);
      if (::testing::Test::HasFatalFailure()) return;
      const std::vector<std::vector<uint32_t>> requests = {{kNum, kFlag, kText}, {kText}, {kFlag, kNum}};
      const std::string afters[] = {"", sharedPrefixID(top / 3), sharedPrefixID(top / 3) + "x",
                                    sharedPrefixID(top + 100)};
      for (const std::vector<uint32_t>& req : requests) {
        for (const std::string& after : afters) {
          for (size_t stopAfter : {size_t(0), size_t(1), size_t(top / 2)}) {
            const std::string what = fmt::format("{} channels after {} stop {}", req.size(), Quote(after), stopAfter);
            setAlignedMergeWorkers(1);
            const std::vector<std::string> serial = alignedLines(*st, req, after, stopAfter);
            for (int workers : {2, 5}) {
              setAlignedMergeWorkers(workers);
              EXPECT_EQ(alignedLines(*st, req, after, stopAfter), serial) << what << " on " << workers << " threads";
            }
          }
        }
      }
    }
  }
  EXPECT_GT(parallelAlignedReads(), parallelBefore);
}

// The key/value scan's merge hides each channel at or before the key's tombstone on its own:
// per id it gives exactly what the point read of every channel gives (the same values, the
// same presence, ids whose values are all hidden with none present or not at all), in id
// order, on the calling thread and on several.
TEST(RowPoint, AlignedKeysEqualThePointReadOfEveryKey) {
  struct restoreWorkers {
    ~restoreWorkers() { setAlignedMergeWorkers(0); }
  } restore;
  const uint32_t all[] = {kNum, kFlag, kText};
  int partlyHidden = 0;  // ids with some channels hidden and some not, over all cases
  for (const pointCase& c : kCases) {
    for (uint32_t seed = 1; seed <= 5; seed++) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.name, seed));
      sourcedStore st(makeSchema());
      int top = 0;
      openRandomStore(c, seed, st, &top);
      if (::testing::Test::HasFatalFailure()) return;

      // The point reads: per id with a visible value, each channel's value or nothing.
      std::map<std::string, std::vector<std::optional<Sample>>> points;
      std::unique_ptr<ReadSession> rs = st->NewReadSession();
      std::vector<Sample> vals(std::size(all));
      bool present[std::size(all)] = {};
      for (int i = 0; i < top + 50; i++) {
        const std::string id = sharedPrefixID(i);
        ASSERT_OK(rs->RowInto(kMut, id, all, vals, present));
        std::vector<std::optional<Sample>> row;
        for (size_t k = 0; k < std::size(all); k++) row.push_back(present[k] ? std::optional<Sample>(vals[k]) : std::nullopt);
        if (std::none_of(row.begin(), row.end(), [](const auto& v) { return v.has_value(); })) continue;
        points.emplace(id, std::move(row));
      }
      rs->Close();
      ASSERT_FALSE(points.empty());
      // The rows merge passes such a row whole, older channels included.
      ASSERT_OK(st->AlignedRows(kMut, all, {}, [&](std::string_view e, std::span<const Sample>, std::span<const bool> p) {
        auto pt = points.find(std::string(e));
        for (size_t k = 0; k < p.size(); k++) {
          if (p[k] && (pt == points.end() || !pt->second[k].has_value())) {
            partlyHidden++;
            break;
          }
        }
        return Error{};
      }));

      for (int workers : {1, 3}) {
        setAlignedMergeWorkers(workers);
        std::vector<std::string> order;
        std::map<std::string, std::vector<std::optional<Sample>>> merged;
        ASSERT_OK(st->AlignedKeys(kMut, all, [&](std::string_view e, std::span<const Sample> v, std::span<const bool> p) {
          order.emplace_back(e);
          std::vector<std::optional<Sample>> row;
          for (size_t k = 0; k < v.size(); k++) row.push_back(p[k] ? std::optional<Sample>(v[k]) : std::nullopt);
          if (std::any_of(row.begin(), row.end(), [](const auto& x) { return x.has_value(); })) {
            merged.emplace(std::string(e), std::move(row));
          }
          return Error{};
        }));
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "an id given twice";
        ASSERT_EQ(merged.size(), points.size()) << workers << " threads";
        for (const auto& [id, want] : points) {
          auto got = merged.find(id);
          ASSERT_TRUE(got != merged.end()) << id;
          for (size_t k = 0; k < want.size(); k++) {
            const std::string what = fmt::format("id {} channel {} on {} threads", id, all[k], workers);
            ASSERT_EQ(got->second[k].has_value(), want[k].has_value()) << what;
            if (want[k].has_value()) expectSame(*got->second[k], *want[k], what);
          }
        }
      }
    }
  }
  // Rows written again after their tombstone in some channels only: the cases hold some.
  EXPECT_GT(partlyHidden, 0);
}

TEST(RowPoint, RefusesTooFewSlots) {
  sourcedStore st(makeSchema());
  st.open();
  std::unique_ptr<ReadSession> rs = st->NewReadSession();
  const uint32_t chans[] = {kNum, kText};
  std::vector<Sample> vals(1);
  bool present[2] = {};
  EXPECT_FALSE(rs->RowInto(kMut, sharedPrefixID(1), chans, vals, present).ok());
}

}  // namespace
}  // namespace vorn::engine::readtest
