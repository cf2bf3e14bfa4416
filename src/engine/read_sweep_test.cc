// Sweeps and aligned rows: width and ord, fill and staleness, seeding, value pruning and lazy
// block decoding (counted), cancellation, SweepRowsAt, TSExtent, and paging, the only list and
// ErrStopScan of AlignedRows.
#include <cmath>
#include <random>

#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

using record::Channel;
constexpr uint32_t kT = 1;


// Table 1 with channel 1 FillNone and channel 2 by the given policy and staleness; channel 3
// calculated.
std::shared_ptr<schemaSource> schemaWith(FillPolicy fill2, int64_t stale2 = 0, bool isMutable = false) {
  auto s = std::make_shared<schemaSource>();
  TableDef td;
  td.ID = kT;
  td.Mutable = isMutable;
  td.Channels = {{1, chanDef(1)}, {2, chanDef(2, fill2, stale2)}, {3, chanDef(3, FillNone, 0, true)}};
  s->Put(td);
  return s;
}

std::string render(const NullValue& c) { return c.Valid ? fmt::format("{}", c.Val.F64) : "null"; }

// Every swept row as "ts/ord/width:cell,cell".
std::vector<std::string> sweep(Store& s, std::vector<uint32_t> chans, int64_t from, int64_t to,
                               const SweepOpts& opts = {}) {
  std::vector<std::string> out;
  auto sess = s.NewReadSession();
  Error err = sess->SweepEach(kT, chans, "e", from, to, opts,
                              [&](int64_t ts, int ord, int width, std::span<const NullValue> cells) {
                                std::string r = fmt::format("{}/{}/{}:", ts, ord, width);
                                for (size_t i = 0; i < cells.size(); i++) r += (i ? "," : "") + render(cells[i]);
                                out.push_back(r);
                                return true;
                              });
  EXPECT_OK(err);
  return out;
}

struct fillCase {
  const char* name;
  FillPolicy fill2;
  int64_t stale2;
  int64_t from;
  std::vector<std::string> want;
};

// ts 100: channel 1 holds 1 (pack) and 2 (active memtable), channel 2 holds 7 (frozen);
// channel 1 alone at 105, 110 and 111; channel 2 also at 50.
TEST(Sweep, WidthFillStalenessSeeding) {
  std::vector<fillCase> cases = {
      {"hold", FillHold, 0, kMinTS,
       {"50/0/1:null,3", "100/0/2:1,7", "100/1/2:2,7", "105/0/1:5,7", "110/0/1:6,7", "111/0/1:8,7"}},
      {"none", FillNone, 0, kMinTS,
       {"50/0/1:null,3", "100/0/2:1,7", "100/1/2:2,null", "105/0/1:5,null", "110/0/1:6,null", "111/0/1:8,null"}},
      {"staleness 10: exactly 10 keeps, 11 drops", FillHold, 10, kMinTS,
       {"50/0/1:null,3", "100/0/2:1,7", "100/1/2:2,7", "105/0/1:5,7", "110/0/1:6,7", "111/0/1:8,null"}},
      {"seeded from before the window", FillHold, 0, 101, {"105/0/1:5,7", "110/0/1:6,7", "111/0/1:8,7"}},
      {"seed obeys staleness", FillHold, 8, 101, {"105/0/1:5,7", "110/0/1:6,null", "111/0/1:8,null"}},
      {"FillNone is never seeded", FillNone, 0, 101, {"105/0/1:5,null", "110/0/1:6,null", "111/0/1:8,null"}},
      {"window cut at both ends", FillHold, 0, 100, {"100/0/2:1,7", "100/1/2:2,7", "105/0/1:5,7"}},
  };
  for (const fillCase& c : cases) {
    SCOPED_TRACE(c.name);
    sourcedStore st(schemaWith(c.fill2, c.stale2));
    writePack(st.dir(), kT, packID(0, 0, 0), {{1, {{"e", 100, Value::OfF64(1)}}}, {2, {{"e", 50, Value::OfF64(3)}}}});
    st.open();
    st.freeze({Row(kT, "e", 100, {F64(2, 7)})});
    st.activeRows({Row(kT, "e", 100, {F64(1, 2)}), Row(kT, "e", 105, {F64(1, 5)}), Row(kT, "e", 110, {F64(1, 6)}),
                   Row(kT, "e", 111, {F64(1, 8)}), Row(kT, "other", 100, {F64(1, 9), F64(2, 9)})});
    int64_t to = std::string(c.name) == "window cut at both ends" ? 105 : kMaxTS;
    EXPECT_EQ(sweep(*st, {1, 2}, c.from, to), c.want);
  }
}

// Staleness of a value older than the int64 range can span: the age does not wrap around.
TEST(Sweep, StalenessAcrossTheWholeTimeLine) {
  sourcedStore st(schemaWith(FillHold, 10));
  int64_t old = -5000000000000000000, now = 5000000000000000000;
  st.open();
  st.activeRows({Row(kT, "e", old, {F64(2, 7)}), Row(kT, "e", now, {F64(1, 1)}), Row(kT, "e", now + 5, {F64(1, 2), F64(2, 3)}), Row(kT, "e", now + 9, {F64(1, 4)})});
  EXPECT_EQ(sweep(*st, {1, 2}, 0, kMaxTS), (std::vector<std::string>{"5000000000000000000/0/1:1,null",
                                                                    "5000000000000000005/0/1:2,3",
                                                                    "5000000000000000009/0/1:4,3"}));
}

// A channel the schema does not hold is seeded and held like FillHold; values at or before the
// horizon are never seeds; a calculated channel keeps the last distinct value per ts.
TEST(Sweep, UnknownChannelHorizonAndCalculated) {
  auto schema = schemaWith(FillHold, 0, true);
  sourcedStore st(schema);
  writePack(st.dir(), kT, 0,
            {{1, {{"e", 10, Value::OfF64(1)}, {"e", 20, Value::OfF64(2)}}},
             {3, {{"e", 20, Value::OfF64(1)}}},
             {9, {{"e", 5, Value::OfF64(4)}}}});
  writePack(st.dir(), kT, 1, {{3, {{"e", 20, Value::OfF64(2)}}}});
  st.open();
  st.activeRows({Row(kT, "e", 20, {F64(3, 1)})});
  EXPECT_EQ(sweep(*st, {1, 9}, 6, kMaxTS), (std::vector<std::string>{"10/0/1:1,4", "20/0/1:2,4"}));
  // File values 1 then 2 and a memtable value 1 at one ts: the calculated channel gives 2.
  EXPECT_EQ(sweep(*st, {3}, kMinTS, kMaxTS), (std::vector<std::string>{"20/0/1:2"}));
  st.activeRows({Tombstone(kT, "e", 5)});
  EXPECT_EQ(sweep(*st, {1, 9}, 6, kMaxTS), (std::vector<std::string>{"10/0/1:1,null", "20/0/1:2,null"}));
  // No channels, or no data in the window: no callback.
  EXPECT_TRUE(sweep(*st, {}, kMinTS, kMaxTS).empty());
  EXPECT_TRUE(sweep(*st, {1}, 1000, 2000).empty());
}

TEST(Sweep, NaNAndSignedZeroCountOnce) {
  sourcedStore st(schemaWith(FillNone));
  double nan = std::nan("");
  writePack(st.dir(), kT, packID(0, 0, 0), {{1, {{"e", 1, Value::OfF64(nan)}, {"e", 2, Value::OfF64(0.0)}}}});
  st.open();
  st.activeRows({Row(kT, "e", 1, {F64(1, nan)}), Row(kT, "e", 2, {F64(1, -0.0)})});
  std::vector<std::string> rows = sweep(*st, {1}, kMinTS, kMaxTS);
  EXPECT_EQ(rows, (std::vector<std::string>{"1/0/1:nan", "2/0/1:0"}));
}

// The same value at one ts in a file and in the memtable, where the file's next block starts
// with an earlier ts of another entity: still one group, one row, the value once.
TEST(Sweep, GroupAcrossABlockOfEarlierRows) {
  sourcedStore st(schemaWith(FillNone));
  writePack(st.dir(), kT, packID(0, 0, 0),
            {{1, {{"e", 10, Value::OfF64(1)}, {"e", 20, Value::OfF64(2)}, {"e", 30, Value::OfF64(3)},
                  {"f", 1, Value::OfF64(9)}}}},
            false, 2);
  st.open();
  st.activeRows({Row(kT, "e", 20, {F64(1, 2)}), Row(kT, "e", 20, {F64(1, 5)})});
  EXPECT_EQ(sweep(*st, {1}, kMinTS, kMaxTS),
            (std::vector<std::string>{"10/0/1:1", "20/0/2:2", "20/1/2:5", "30/0/1:3"}));
  std::vector<std::pair<int64_t, double>> scanned;
  ASSERT_OK(st->ScanChannel(kT, 1, "e", kMinTS, kMaxTS, [&](const Sample& s) -> Error {
                  scanned.emplace_back(s.TS, s.Val.F64);
                  return {};
                }));
  EXPECT_EQ(scanned, (std::vector<std::pair<int64_t, double>>{{10, 1}, {20, 2}, {20, 5}, {30, 3}}));
}

// One entity over 41 blocks of 100 rows with values equal to ts: a narrow window decodes only
// the blocks it needs; value pruning skips blocks of the pruned FillNone channel and counts them.
// The counts are of each sweep's own decoding: the store keeps no decoded blocks between reads.
TEST(Sweep, LazyDecodingAndPruning) {
  sourcedStore st(schemaWith(FillHold));
  const auto noBlockCache = NewReadCaches(0);
  std::vector<packRow> rows, other;
  for (int i = 0; i < 4000; i++) rows.push_back({"e", i, Value::OfF64(i)});
  // d's last block and f's first block are shared with e.
  for (int i = 0; i < 450; i++) other.push_back({"d", i, Value::OfF64(i)});
  for (int i = 0; i < 550; i++) other.push_back({"f", i, Value::OfF64(i)});
  std::vector<packRow> all = rows;
  all.insert(all.end(), other.begin(), other.end());
  writePack(st.dir(), kT, packID(0, 0, 0), {{1, all}, {2, all}}, false, 100);
  st.open(noBlockCache);
  uint64_t before = segment::TotalDecodedBlocks();
  std::vector<std::string> got = sweep(*st, {1}, 1050, 1149);
  EXPECT_EQ(got.size(), 100u);
  // Block 15 holds the window; block 44 (e's last rows and f's first) spans ts 0..3999, so its
  // index entry cannot rule it out.
  EXPECT_EQ(segment::TotalDecodedBlocks() - before, 2u);

  // Stopping early decodes nothing beyond the block of the first row.
  before = segment::TotalDecodedBlocks();
  auto sess = st->NewReadSession();
  int calls = 0;
  uint32_t one[] = {1};
  ASSERT_OK(sess->SweepEach(kT, one, "e", kMinTS, kMaxTS, {}, [&](int64_t, int, int, std::span<const NullValue>) {
                    return ++calls < 3;
                  }));
  EXPECT_EQ(segment::TotalDecodedBlocks() - before, 1u);

  // Pruning channel 1 to values [2000, 2099] and [3950, 5000]: three blocks decoded.
  SweepOpts opts;
  int64_t skipped = 0;
  opts.PruneCh = 1;
  opts.Ranges = {{segment::F64OrderKey(2000), segment::F64OrderKey(2099)},
                 {segment::F64OrderKey(3950), segment::F64OrderKey(5000)}};
  opts.Skipped = &skipped;
  before = segment::TotalDecodedBlocks();
  got = sweep(*st, {1}, kMinTS, kMaxTS, opts);
  EXPECT_EQ(got.size(), 250u);  // whole blocks pass; rows are not filtered by value
  EXPECT_EQ(segment::TotalDecodedBlocks() - before, 3u);
  EXPECT_EQ(skipped, 38);
  // One session over neighbouring entities reuses the block they share: right rows, and the
  // shared block is decoded once.
  {
    auto one = st->NewReadSession();
    before = segment::TotalDecodedBlocks();
    std::vector<int> counts;
    uint32_t c1[] = {1};
    for (const char* e : {"d", "e", "f"}) {
      int n = 0;
      int64_t sum = 0;
      ASSERT_OK(one->SweepEach(kT, c1, e, kMinTS, kMaxTS, {}, [&](int64_t ts, int, int, std::span<const NullValue> c) {
                       n++;
                       sum += int64_t(c[0].Val.F64) - ts;
                       return true;
                     }));
      EXPECT_EQ(sum, 0);
      counts.push_back(n);
    }
    EXPECT_EQ(counts, (std::vector<int>{450, 4000, 550}));
    EXPECT_EQ(segment::TotalDecodedBlocks() - before, 50u);  // 5 + 41 + 6 blocks, two of them shared
  }
  // A FillHold channel named as PruneCh prunes nothing.
  opts.PruneCh = 2;
  skipped = 0;
  got = sweep(*st, {2}, kMinTS, kMaxTS, opts);
  EXPECT_EQ(got.size(), 4000u);
  EXPECT_EQ(skipped, 0);
}

// With the node's block cache, a block is decoded once for every read of the node: a second
// session sweeping the same entity, and scans of the neighbouring entities that share its
// first and last blocks, decode nothing more; the answers stay the same.
TEST(Sweep, SharedBlocksDecodedOnce) {
  sourcedStore st(schemaWith(FillHold));
  std::vector<packRow> rows;
  for (int i = 0; i < 450; i++) rows.push_back({"d", i, Value::OfF64(i)});
  for (int i = 0; i < 4000; i++) rows.push_back({"e", i, Value::OfF64(i)});
  for (int i = 0; i < 550; i++) rows.push_back({"f", i, Value::OfF64(i)});
  writePack(st.dir(), kT, packID(0, 0, 0), {{1, rows}}, false, 100);
  st.open(NewReadCaches(int64_t(1) << 30));
  auto count = [&](const char* e) {
    size_t n = 0;
    int64_t off = 0;
    EXPECT_OK(st->ScanChannel(kT, 1, e, kMinTS, kMaxTS, [&](const Sample& s) -> Error {
                    n++;
                    off += int64_t(s.Val.F64) - s.TS;
                    return {};
                  }));
    EXPECT_EQ(off, 0);
    return n;
  };
  uint64_t before = segment::TotalDecodedBlocks();
  EXPECT_EQ(sweep(*st, {1}, kMinTS, kMaxTS).size(), 4000u);
  EXPECT_EQ(segment::TotalDecodedBlocks() - before, 41u);
  before = segment::TotalDecodedBlocks();
  EXPECT_EQ(sweep(*st, {1}, kMinTS, kMaxTS).size(), 4000u);
  EXPECT_EQ(count("e"), 4000u);
  EXPECT_EQ(segment::TotalDecodedBlocks() - before, 0u);
  EXPECT_EQ(count("d"), 450u);  // 4 blocks of its own, the fifth shared with e
  EXPECT_EQ(count("f"), 550u);  // 5 of its own, the first shared with e
  EXPECT_EQ(segment::TotalDecodedBlocks() - before, 9u);
}

TEST(Sweep, CancelPolledEvery1024Callbacks) {
  sourcedStore st(schemaWith(FillNone));
  std::vector<RowDelta> rows;
  for (int i = 0; i < 3000; i++) rows.push_back(Row(kT, "e", i, {F64(1, i)}));
  st.open();
  st.activeRows(rows);
  int polls = 0, calls = 0;
  SweepOpts opts;
  opts.Canceled = [&] { return ++polls > 2; };  // channel setup, callback 0, then 1024
  auto sess = st->NewReadSession();
  uint32_t one[] = {1};
  Error err = sess->SweepEach(kT, one, "e", kMinTS, kMaxTS, opts, [&](int64_t, int, int, std::span<const NullValue>) {
    calls++;
    return true;
  });
  EXPECT_TRUE(err.Is(ErrReadCanceled));
  EXPECT_EQ(err.message(), "read canceled");
  EXPECT_EQ(calls, 1024);
  EXPECT_EQ(polls, 3);
}

// Random packs (entities a, b, c with runs of up to 3,000 rows, repeated and overlapping
// timestamps, blocks of 3 to 8,192 rows), a frozen and an active memtable and sometimes a
// tombstone: a sweep of one channel, which takes a file's rows straight from its block, gives
// the rows of the same channel swept beside itself (every row through the merged groups), for
// each kind and fill policy, when fn stops it and when it is canceled in the middle of a run;
// SweepSpans gives the rows of SweepEach, of one channel and of several.
TEST(Sweep, OneChannelAndSpansMatchMergedGroups) {
  enum : uint32_t { kNone = 11, kHold = 12, kCalc = 13, kText = 14, kInt = 15 };
  auto schema = std::make_shared<schemaSource>();
  TableDef td;
  td.ID = kT;
  td.Mutable = true;
  td.Channels = {{kNone, chanDef(kNone)},
                 {kHold, chanDef(kHold, FillHold, 3)},
                 {kCalc, chanDef(kCalc, FillNone, 0, true)},
                 {kText, chanDef(kText, FillHold, 0, false, record::KindString)},
                 {kInt, chanDef(kInt, FillHold, 0, false, record::KindI64)}};
  schema->Put(td);
  auto render = [](const NullValue& c) -> std::string {
    if (!c.Valid) return "null";
    switch (c.Val.Kind) {
      case record::KindF64:
        return fmt::format("{}", c.Val.F64);
      case record::KindI64:
        return fmt::format("i{}", c.Val.I64);
      default:
        return "'" + c.Val.Str + "'";
    }
  };
  const double fv[] = {1, 2, std::nan(""), 0.0, -0.0};
  const char* sv[] = {"x", "y", ""};
  size_t rowsSwept = 0, longest = 0, canceledMidway = 0, spanRows = 0;
  for (uint64_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    auto value = [&](uint32_t ch, int64_t ts) {
      int k = pick(8);
      if (ch == kText) return Value::OfString(k < 3 ? sv[k] : fmt::format("s{}", ts));
      if (ch == kInt) return Value::OfI64(k < 3 ? k : ts);
      return Value::OfF64(k < 5 ? fv[k] : double(ts) / 4);
    };
    sourcedStore st(schema);
    const int blockSizes[] = {0, 3, 64, 1000};
    int nParts = 1 + pick(5);
    for (int p = 0; p < nParts; p++) {
      std::map<uint32_t, std::vector<packRow>> chans;
      for (const char* e : {"a", "b", "c"}) {
        // Most channels of a part share the entity's timestamps, as rows written whole do.
        auto times = [&] {
          std::vector<int64_t> out;
          int n = e[0] == 'b' && pick(3) == 0 ? 1500 + pick(1500) : pick(50);
          int64_t ts = pick(200);
          for (int i = 0; i < n; i++) {
            out.push_back(ts);
            ts += pick(9) == 0 ? 0 : 1 + pick(3);  // a step of 0 repeats the timestamp
          }
          return out;
        };
        std::vector<int64_t> shared = times();
        for (uint32_t ch : {kNone, kHold, kCalc, kText, kInt}) {
          for (int64_t ts : pick(4) == 0 ? times() : shared) chans[ch].push_back({e, ts, value(ch, ts)});
        }
      }
      writePack(st.dir(), kT, p, chans, pick(2) == 0, blockSizes[pick(4)]);
    }
    st.open();
    auto mem = [&](int n) {
      std::vector<RowDelta> rows;
      for (int i = 0; i < n; i++) {
        int64_t ts = pick(3000);
        rows.push_back(Row(kT, pick(3) == 0 ? "a" : "b", ts,
                           {Channel{kNone, value(kNone, ts)}, Channel{kHold, value(kHold, ts)},
                            Channel{kCalc, value(kCalc, ts)}, Channel{kText, value(kText, ts)},
                            Channel{kInt, value(kInt, ts)}}));
      }
      return rows;
    };
    st.freeze(mem(pick(20)));
    st.activeRows(mem(pick(20)));
    if (pick(3) == 0) st.activeRows({Tombstone(kT, "b", pick(300))});
    int64_t from = pick(3) == 0 ? kMinTS : pick(400), to = pick(3) == 0 ? kMaxTS : from + 100 + pick(4000);
    if (from == kMinTS && to != kMaxTS) to = pick(4000);
    auto sess = st->NewReadSession();
    auto row = [&](int64_t ts, int ord, int width, std::span<const NullValue> cells) {
      std::string r = fmt::format("{}/{}/{}:", ts, ord, width);
      for (size_t i = 0; i < cells.size(); i++) r += (i ? "," : "") + render(cells[i]);
      return r;
    };
    // Rows as "ts/ord/width:cell,cell"; stopAfter > 0 stops after that many callbacks,
    // cancelAt > 0 cancels once that many have been made.
    auto run = [&](std::vector<uint32_t> chans, size_t stopAfter, size_t cancelAt, Error* err) {
      std::vector<std::string> out;
      SweepOpts opts;
      if (cancelAt > 0) opts.Canceled = [&] { return out.size() >= cancelAt; };
      *err = sess->SweepEach(kT, chans, "b", from, to, opts,
                             [&](int64_t ts, int ord, int width, std::span<const NullValue> cells) {
                               out.push_back(row(ts, ord, width, cells));
                               return out.size() != stopAfter;
                             });
      return out;
    };
    // The same through SweepSpans, each span's rows expanded; *spanRows counts them, and the
    // sweep stops after the span or row that reaches stopAfter.
    auto spans = [&](std::vector<uint32_t> chans, size_t stopAfter, size_t* spanRows, Error* err,
                     size_t cancelAt = 0) {
      std::vector<std::string> out;
      std::vector<NullValue> cells(chans.size());
      SweepOpts opts;
      if (cancelAt > 0) opts.Canceled = [&] { return out.size() >= cancelAt; };
      *err = sess->SweepSpans(
          kT, chans, "b", from, to, opts,
          [&](int64_t ts, int ord, int width, std::span<const NullValue> cells) {
            out.push_back(row(ts, ord, width, cells));
            return out.size() < stopAfter || stopAfter == 0;
          },
          [&](const ReadSession::SweepSpan& sp) {
            EXPECT_FALSE(sp.TS.empty());
            for (size_t k = 0; k < sp.TS.size(); k++) {
              for (size_t c = 0; c < cells.size(); c++) {
                const ReadSession::SweepCol& col = sp.Cols[c];
                cells[c].Valid = true;
                cells[c].Val = col.Kind == record::KindF64   ? Value::OfF64(col.F64[k])
                               : col.Kind == record::KindI64 ? Value::OfI64(col.I64[k])
                                                             : Value::OfString(std::string(col.Strs[k]));
              }
              out.push_back(row(sp.TS[k], 0, 1, cells));
            }
            *spanRows += sp.TS.size();
            return out.size() < stopAfter || stopAfter == 0;
          });
      return out;
    };
    for (uint32_t ch : {kNone, kHold, kCalc, kText, kInt}) {
      SCOPED_TRACE(ch);
      Error err;
      std::vector<std::string> want = run({ch, ch}, 0, 0, &err);
      ASSERT_OK(err);
      for (std::string& r : want) r.resize(r.rfind(','));  // the first cell of two equal ones
      std::vector<std::string> got = run({ch}, 0, 0, &err);
      ASSERT_OK(err);
      ASSERT_EQ(got, want);
      rowsSwept += want.size();
      longest = std::max(longest, want.size());
      if (want.empty()) continue;

      size_t stopAfter = 1 + size_t(pick(int(want.size())));
      got = run({ch}, stopAfter, 0, &err);
      ASSERT_OK(err);
      EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + ptrdiff_t(stopAfter)));

      // Cancellation is polled before every 1024th callback: the sweep ends at the first
      // multiple of 1024 at or past cancelAt, unless the rows run out first.
      size_t cancelAt = 1 + size_t(pick(int(want.size())));
      size_t polledAt = (cancelAt + 1023) / 1024 * 1024;
      bool canceled = want.size() > polledAt;
      for (std::vector<uint32_t> chans : {std::vector<uint32_t>{ch}, std::vector<uint32_t>{ch, ch}}) {
        got = run(chans, 0, cancelAt, &err);
        if (chans.size() == 2) {
          for (std::string& r : got) r.resize(r.rfind(','));
        }
        EXPECT_EQ(err.Is(ErrReadCanceled), canceled) << err.message();
        EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + ptrdiff_t(std::min(polledAt, want.size()))));
      }
      canceledMidway += canceled;
    }
    // Spans of one channel, of all five and of two, against the rows of SweepEach.
    for (std::vector<uint32_t> chans : {std::vector<uint32_t>{kHold}, std::vector<uint32_t>{kText},
                                        std::vector<uint32_t>{kNone, kHold, kCalc, kText, kInt},
                                        std::vector<uint32_t>{kInt, kNone}}) {
      SCOPED_TRACE(chans.size());
      Error err;
      std::vector<std::string> want = run(chans, 0, 0, &err);
      ASSERT_OK(err);
      size_t n = 0;
      std::vector<std::string> got = spans(chans, 0, &n, &err);
      ASSERT_OK(err);
      ASSERT_EQ(got, want);
      spanRows += n;
      if (want.empty()) continue;
      size_t stopAfter = 1 + size_t(pick(int(want.size())));
      got = spans(chans, stopAfter, &n, &err);
      ASSERT_OK(err);
      ASSERT_GE(got.size(), stopAfter);  // a span is handed whole
      EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + ptrdiff_t(got.size())));
      // Canceled at the poll of the span or row holding the first multiple of 1024 rows at or
      // past cancelAt: after cancelAt rows and by that multiple.
      size_t cancelAt = 1 + size_t(pick(int(want.size())));
      size_t polledAt = (cancelAt + 1023) / 1024 * 1024;
      got = spans(chans, 0, &n, &err, cancelAt);
      ASSERT_LE(got.size(), want.size());
      EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + ptrdiff_t(got.size())));
      if (err.Is(ErrReadCanceled)) {
        EXPECT_GE(got.size(), cancelAt);
        EXPECT_LE(got.size(), polledAt);
      } else {
        EXPECT_OK(err);
        EXPECT_LE(want.size(), polledAt);
        EXPECT_EQ(got.size(), want.size());
      }
    }
  }
  EXPECT_GT(spanRows, 20000u);
  // The cases reach long runs and cancel inside them.
  EXPECT_GT(rowsSwept, 50000u);
  EXPECT_GT(longest, 3000u);
  EXPECT_GT(canceledMidway, 5u);
}

TEST(Sweep, RowsAtAndExtent) {
  sourcedStore st(schemaWith(FillHold));
  writePack(st.dir(), kT, packID(0, 0, 0), {{1, {{"e", 10, Value::OfF64(1)}, {"e", 20, Value::OfF64(2)}}}});
  st.open();
  st.activeRows({Row(kT, "e", 20, {F64(1, 3)}), Row(kT, "e", 30, {F64(2, 4)})});
  uint32_t chans[] = {1, 2};
  int64_t want[] = {20, 25, 30};
  auto got = st->SweepRowsAt(kT, chans, "e", want);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(render((*got)[20][0]), "3");  // the last ord of ts 20
  EXPECT_EQ(render((*got)[30][1]), "4");
  EXPECT_EQ(render((*got)[30][0]), "null");
  auto none = st->SweepRowsAt(kT, chans, "e", {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  auto sess = st->NewReadSession();
  EXPECT_EQ(sess->TSExtent(kT, kMinTS, kMaxTS), (TSInterval{10, 30}));
  EXPECT_EQ(sess->TSExtent(kT, 15, 25), (TSInterval{15, 25}));
  EXPECT_EQ(sess->TSExtent(kT + 1, kMinTS, kMaxTS), std::nullopt);
  std::vector<int64_t> scanned;
  ASSERT_OK(st->ScanChannel(kT, 1, "e", 15, kMaxTS, [&](const Sample& s) -> Error {
                  scanned.push_back(s.TS);
                  return {};
                }));
  EXPECT_EQ(scanned, (std::vector<int64_t>{20, 20}));
}

// ---- aligned rows ----

class Aligned : public ::testing::Test {
 protected:
  void SetUp() override {
    writePack(st.dir(), kT, 100000,
              {{1, {{"a", 1, Value::OfF64(1)}, {"b", 1, Value::OfF64(1)}, {"c", 5, Value::OfF64(1)}}},
               {2, {{"b", 1, Value::OfF64(10)}}}});
    writePack(st.dir(), kT, 0, {{1, {{"b", 1, Value::OfF64(2)}, {"d", 1, Value::OfF64(2)}}}});
    st.open();
    st.freeze({Row(kT, "c", 5, {F64(1, 3)}), Tombstone(kT, "d", 1)});
    st.activeRows({Row(kT, "e", 9, {F64(1, 4)}), Tombstone(kT, "c", 7), Row(kT, "c", 8, {F64(2, 20)})});
  }
  std::vector<std::string> rows(std::vector<std::string> only, std::string after = "", int stopAt = -1) {
    std::vector<std::string> out;
    uint32_t chans[] = {1, 2};
    Error err = st->AlignedRowsAfter(kT, chans, only, after,
                                     [&](std::string_view e, std::span<const Sample> v, std::span<const bool> p) {
                                       std::string r(e);
                                       for (int i = 0; i < 2; i++)
                                         r += p[i] ? fmt::format(" {}@{}", v[i].Val.F64, v[i].TS) : " -";
                                       out.push_back(r);
                                       if (int(out.size()) == stopAt) return ErrStopScan;
                                       return Error{};
                                     });
    EXPECT_OK(err);
    return out;
  }
  sourcedStore st{schemaWith(FillNone, 0, true)};
};

TEST_F(Aligned, MergeTiesHorizons) {
  // b: the later run wins the tie; c: the frozen value at 5 is hidden by the horizon at 7, but
  // channel 2 written at 8 passes the row whole; d: hidden; e: memtable only.
  EXPECT_EQ(rows({}), (std::vector<std::string>{"a 1@1 -", "b 2@1 10@1", "c 3@5 20@8", "e 4@9 -"}));
}

TEST_F(Aligned, PagingOnlyAndStop) {
  EXPECT_EQ(rows({}, "b"), (std::vector<std::string>{"c 3@5 20@8", "e 4@9 -"}));
  EXPECT_EQ(rows({}, "bb"), (std::vector<std::string>{"c 3@5 20@8", "e 4@9 -"}));
  EXPECT_TRUE(rows({}, "zz").empty());
  EXPECT_EQ(rows({"b", "b", "e", "x"}), (std::vector<std::string>{"b 2@1 10@1", "b 2@1 10@1", "e 4@9 -"}));
  EXPECT_TRUE(rows({"d", "zz"}).empty());
  EXPECT_EQ(rows({}, "", 1), (std::vector<std::string>{"a 1@1 -"}));
}

TEST_F(Aligned, OtherErrorsReturned) {
  uint32_t chans[] = {1};
  Error boom = Errorf("boom");
  Error err = st->AlignedRows(kT, chans, {}, [&](std::string_view, std::span<const Sample>, std::span<const bool>) {
    return boom;
  });
  EXPECT_TRUE(err.Is(boom));
  // Only ErrStopScan itself stops quietly: a wrapped one, even with the same text, is returned.
  for (Error wrapped : {Error::Wrap(ErrStopScan, ErrStopScan.message()), ErrStopScan.WithSQLState("57014")}) {
    int calls = 0;
    err = st->AlignedRows(kT, chans, {}, [&](std::string_view, std::span<const Sample>, std::span<const bool>) {
      calls++;
      return wrapped;
    });
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(err.Is(ErrStopScan));
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
