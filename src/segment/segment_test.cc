// Segment writer and reader: block cutting, ordering, value ranges, Bloom filters, parsing
// faults and the pruned scans (counted in decoded blocks).
#include "segment/segment.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "enc/enc.h"
#include "segment/legacy_builder.h"
#include "segment/str_column.h"
#include "testing/store/store.h"

namespace vorn::segment {
namespace {

using namespace vorn::testing;
using namespace vorn::segment::testing;

// Both functions are checked against exact outputs as well as properties, because other code in
// these tests compares keys and filters built from them. A change in either mapping fails here
// first, before it shows up as a wrong range or a missed block.
TEST(SegmentKeys, F64OrderKeyAndHashValue) {
  struct Case {
    double v;
    int64_t key;
  };
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  // Negative values have their 63 low bits flipped, so that a larger magnitude gives a smaller
  // key. For -0.0 the bits 0x8000000000000000 become all ones, which is -1, right below the key 0
  // of 0.0.
  int64_t minusOneBits = int64_t(0xbff0000000000000ull);
  for (const Case& c : std::vector<Case>{{0.0, 0},
                                         {-0.0, -1},
                                         {1.0, 0x3ff0000000000000},
                                         {-1.0, minusOneBits ^ INT64_C(0x7fffffffffffffff)}}) {
    EXPECT_EQ(F64OrderKey(c.v), c.key) << c.v;
  }
  std::vector<double> ordered = {-inf, -1e300, -2.5, -1.0, -1e-300, -0.0, 0.0,
                                 1e-300, 1.0, 2.5, 1e300, inf, nan};
  // The comparison is strict, so -0.0 and 0.0 must get different keys although they compare equal
  // as doubles, and the quiet NaN must sort above infinity.
  for (size_t i = 1; i < ordered.size(); i++)
    EXPECT_LT(F64OrderKey(ordered[i - 1]), F64OrderKey(ordered[i])) << ordered[i];

  EXPECT_EQ(HashValue(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(HashValue("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(HashValue("foobar"), 0x85944171f73967e8ull);
}

// Text columns decode into views exactly as enc::DecodeStr decodes them, errors included.
TEST(SegmentColumns, StrViewsMatchDecodeStr) {
  // Well-formed inputs come from the real encoder, while the faulty ones below are spelled out
  // byte by byte, since the encoder would not produce them.
  auto col = [](std::vector<std::string> v) {
    std::string out;
    enc::EncodeStr(std::span<const std::string>(v), out);
    return out;
  };
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; i++) many.push_back("value-number-" + std::to_string(i));
  // In the hand-made columns the first byte is the mode and the second the row count. The worked
  // example then has 2 dictionary entries, "a" and "b" with their lengths, followed by (index, run
  // length) pairs: 0 twice, 1 once, 0 once, which reads a, a, b, a.
  std::vector<std::string> cases = {
      col({}), col({"a", "a", "b", "a"}), col(many), col({"a-rather-long-entity-name", "x"}),
      bytes({0, 4, 2, 1, 'a', 1, 'b', 0, 2, 1, 1, 0, 1}),  // the worked example
      bytes({0, 2, 1, 1, 'a', 1, 1}),                    // index 1 of a 1-entry dictionary
      bytes({0, 2, 1, 1, 'a', 0, 3}),                    // runs past the count
      bytes({0, 2, 1, 1, 'a', 0, 0}),                    // run of 0
      bytes({0, 2, 1, 5, 'a'}),                          // value past the end
      bytes({2, 1}),                                     // unknown mode
      bytes({7, 0}),                                     // count 0, any mode
      bytes({0}), std::string(),
  };
  for (size_t i = 0; i < cases.size(); i++) {
    std::vector<std::string> want;
    // The old decoder serves as the oracle: whatever it returns for an input, values or error
    // text, is what the view decoder must return. The limit of 100 rows is above the 40 of the
    // largest column, so it plays no part in this loop.
    Error wantErr = enc::DecodeStr(cases[i], want, 100);
    std::vector<std::string_view> got;
    std::vector<std::string> owned;
    Error gotErr = detail::DecodeStrViews(cases[i], 100, got, owned);
    EXPECT_EQ(gotErr.message(), wantErr.message()) << i;
    // Output is compared for accepted inputs alone. What a failed decode leaves in the vectors is
    // not part of the contract tested here.
    if (wantErr.ok()) {
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << i;
    }
  }
  std::vector<std::string_view> got;
  std::vector<std::string> owned;
  // Three rows against a limit of 2 must be refused, even though they form a single run. The
  // encoded column is a temporary that ends with this statement, so nothing may be read through
  // got afterwards.
  EXPECT_TRUE(detail::DecodeStrViews(col({"a", "a", "a"}), 2, got, owned).Is(enc::ErrTruncated));
}

TEST(SegmentWriter, EmptyWriterWritesNothing) {
  StringSink sink;
  // The last argument is the number of rows per block. No row is appended before Seal, and the
  // sink must then stay empty, without even a header or an index.
  Writer w(sink, Meta{1, 2, record::KindF64}, 0);
  auto n = w.Seal();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(sink.bytes().empty());
}

TEST(SegmentWriter, BlockCuttingOrderingAndKinds) {
  Meta meta{7, 9, record::KindI64};
  std::vector<Row> rows = MakeRows(record::KindI64, 1, 100);
  {
    // Exactly as many rows as a block holds must give one block: filling a block must not leave an
    // empty second one behind at the end.
    auto img = SegmentImage(meta, rows, 100);
    auto r = Reader::FromView(img);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->NumBlocks(), 1u);
    EXPECT_EQ((*r)->Meta(), meta);
  }
  // Order is non-decreasing, so a repeated key is legal and both rows are kept. As row 101 it also
  // has to open a second block, which puts the two equal keys on either side of a block boundary.
  rows.push_back(Row{rows.back().Entity, rows.back().TS, Value::OfI64(5)});  // equal (entity, ts)
  auto img = SegmentImage(meta, rows, 100);
  auto r = Reader::FromView(img);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->NumBlocks(), 2u);
  EXPECT_EQ((*r)->NumRows(), 101u);
  EXPECT_EQ(AllRows(**r), rows);

  StringSink sink;
  Writer w(sink, meta, 0);
  ASSERT_OK(w.Append(Row{"b", 10, Value::OfI64(1)}));
  // Entity order comes first: "a" after "b" is refused although its ts 20 is later than 10. The
  // next line goes back in time within the same entity instead.
  EXPECT_TRUE(w.Append(Row{"a", 20, Value::OfI64(2)}).Is(ErrOutOfOrder));
  EXPECT_TRUE(w.Append(Row{"b", 9, Value::OfI64(2)}).Is(ErrOutOfOrder));
  EXPECT_EQ(w.Append(Row{"b", 11, Value::OfF64(2)}).message(),
            "segment: value kind 0 in a kind-2 segment");
  // If the refused row with ts 11 had been remembered as the last key, ts 10 would now be out of
  // order. Being accepted shows that order and kind are checked before the writer changes its
  // state.
  ASSERT_OK(w.Append(Row{"b", 10, Value::OfI64(3)}));  // state kept after refusals
  ASSERT_OK(w.Seal());
  auto r2 = Reader::FromView(sink.bytes());
  ASSERT_OK(r2);
  EXPECT_EQ(AllRows(**r2), (std::vector<Row>{{"b", 10, Value::OfI64(1)}, {"b", 10, Value::OfI64(3)}}));
}

TEST(SegmentWriter, AppendRunWritesWhatAppendWrites) {
  // Runs of one entity crossing block ends (5-row blocks), entities repeated across calls,
  // equal ts, texts with postings; and a run with a ts going back, whose earlier rows are kept.
  struct runCase {
    Kind kind;
    bool indexed;
  };
  for (const runCase& c : {runCase{record::KindF64, false}, runCase{record::KindI64, false},
                           runCase{record::KindString, true}}) {
    SCOPED_TRACE(int(c.kind));
    StringSink one, bulk;
    // The two writers get the same meta, block size and rows, one row at a time in a and whole
    // runs in b, so that any difference in the output comes from the append path.
    Writer a(one, Meta{1, 2, c.kind}, 5), b(bulk, Meta{1, 2, c.kind}, 5);
    a.SetIndexed(c.indexed);
    b.SetIndexed(c.indexed);
    const std::vector<std::pair<std::string, size_t>> runs = {{"a", 3}, {"a", 4}, {"b", 11}, {"c", 1}, {"d", 7}};
    int64_t t = 0;
    // The runs add up to 26 rows. "b" covers rows 7 to 17 and so crosses the block ends at 10 and
    // 15, while the second "a" run continues an entity that is already open.
    for (const auto& [e, n] : runs) {
      std::vector<int64_t> ts;
      std::vector<uint64_t> nums;
      std::vector<std::string> texts;
      for (size_t i = 0; i < n; i++) {
        ts.push_back(t);
        // The clock stands still after rows 0, 3, 6 and so on, which makes equal timestamps: four
        // rows starting at 0 get 0, 0, 1000, 2000. It is not reset between runs, so a repeated
        // entity stays in order.
        t += i % 3 == 0 ? 0 : 1000;
        // AppendRun takes numbers as raw 64-bit patterns, so doubles are passed by their bits, not
        // converted to integers. The text on the next line cycles through four values, v0 to
        // v3000, so that values repeat within and across blocks.
        nums.push_back(c.kind == record::KindF64 ? std::bit_cast<uint64_t>(double(t) / 8) : uint64_t(t * 3));
        texts.push_back(fmt::format("v{}", t % 4000));
      }
      // The views are taken once texts is complete. Made inside the loop, they could dangle when
      // the vector grows and moves its strings.
      std::vector<std::string_view> views(texts.begin(), texts.end());
      for (size_t i = 0; i < n; i++) {
        Value v = c.kind == record::KindF64   ? Value::OfF64(std::bit_cast<double>(nums[i]))
                  : c.kind == record::KindI64 ? Value::OfI64(int64_t(nums[i]))
                                              : Value::OfString(texts[i]);
        ASSERT_OK(a.Append(e, ts[i], v));
      }
      // Both value arrays are passed for each kind, and the writer's kind decides which of them
      // matters.
      ASSERT_OK(b.AppendRun(e, ts, nums.data(), views.data()));
    }
    // "d" again, its ts going back at the third row: two rows kept, then refused.
    const std::vector<int64_t> back = {t + 1, t + 2, t, t + 3};
    const std::vector<uint64_t> nums(4, 7);
    const std::vector<std::string_view> views(4, "x");
    // Writer a gets just the two rows that b is expected to keep from the failing run. Without
    // them the final byte comparison could not hold. For doubles, the pattern 7 is reinterpreted,
    // not converted, to match what b reads from nums.
    for (size_t i = 0; i < 2; i++) {
      ASSERT_OK(a.Append("d", back[i], c.kind == record::KindString ? Value::OfString("x")
                                          : c.kind == record::KindI64  ? Value::OfI64(7)
                                                                       : Value::OfF64(std::bit_cast<double>(uint64_t(7)))));
    }
    EXPECT_TRUE(b.AppendRun("d", back, nums.data(), views.data()).Is(ErrOutOfOrder));
    // A later ts does not help here, because "c" sorts before the last entity "d". This refusal
    // must add no row, or b would differ from a.
    EXPECT_TRUE(b.AppendRun("c", std::vector<int64_t>{t + 9}, nums.data(), views.data()).Is(ErrOutOfOrder));
    ASSERT_OK(a.Seal());
    ASSERT_OK(b.Seal());
    // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the two sizes in place of
    // two binary strings.
    EXPECT_TRUE(one.bytes() == bulk.bytes()) << one.bytes().size() << " vs " << bulk.bytes().size();
    ASSERT_EQ(a.Postings().size(), b.Postings().size());
  }
}

// A writer's block observer sees each flushed block as CompactTSBlock decodes it back: the same
// entity runs and timestamps, blocks cut by size, by CutBlock and by Seal, rows by Append and
// AppendRun; blocks copied in by AppendBlocks are told by the piece's own observer.
TEST(SegmentWriter, BlockObserverSeesWhatTheReaderDecodes) {
  // One entry is recorded per flushed block: its runs as (entity, first row, end row), with row
  // numbers counted from the block's start, and its timestamps. Everything is copied, so nothing
  // depends on the block after the callback returns.
  struct seen : BlockObserver {
    std::vector<std::vector<std::tuple<std::string, size_t, size_t>>> runs;
    std::vector<std::vector<int64_t>> ts;
    void Flushed(const DecodedBlock& b) override {
      auto& r = runs.emplace_back();
      b.ForEachRun([&](std::string_view e, size_t lo, size_t hi) { r.emplace_back(e, lo, hi); });
      ts.push_back(b.TS);
    }
  };
  for (Kind kind : {record::KindF64, record::KindString}) {
    SCOPED_TRACE(int(kind));
    const std::vector<Row> rows = MakeRows(kind, 9, 37);
    StringSink out, pieceOut;
    seen main, piece;
    Writer w(out, Meta{1, 3, kind}, 50), p(pieceOut, Meta{1, 3, kind}, 50);
    w.SetBlockObserver(&main);
    p.SetBlockObserver(&piece);
    // Five of the nine entities, 185 rows, go straight into w and the other 148 into p. The split
    // falls on an entity boundary, so the piece begins with a new entity.
    const size_t half = 37 * 5;  // the last entities go through a piece
    for (size_t i = 0; i < half; i++) {
      // Row 100 is where two 50-row blocks have just been filled, so this cut falls exactly on a
      // block boundary.
      if (i == 100) {
        ASSERT_OK(w.CutBlock());
      }
      // The last row of the first two entities, rows 36 and 73, goes in as a run of one, so blocks
      // are filled by both append calls mixed. num is 0 for texts, where str carries the value.
      if (i % 37 == 36 && i < 100) {
        const std::vector<int64_t> one = {rows[i].TS};
        const uint64_t num = kind == record::KindF64 ? std::bit_cast<uint64_t>(rows[i].Val.F64) : 0;
        const std::string_view str = rows[i].Val.Str;
        ASSERT_OK(w.AppendRun(rows[i].Entity, one, &num, &str));
        continue;
      }
      ASSERT_OK(w.Append(rows[i]));
    }
    // The open block, with 35 rows, is closed first so that the piece's blocks follow it in row
    // order. The piece is likewise cut but not sealed: its blocks are to be copied, and w alone
    // finishes the segment.
    ASSERT_OK(w.CutBlock());
    for (size_t i = half; i < rows.size(); i++) ASSERT_OK(p.Append(rows[i]));
    ASSERT_OK(p.CutBlock());
    ASSERT_OK(w.AppendBlocks(p, pieceOut.bytes()));
    ASSERT_OK(w.Seal());
    // Appending the piece's records after those of w restores file order. Their row numbers need
    // no shift because they are relative to a block.
    main.runs.insert(main.runs.end(), piece.runs.begin(), piece.runs.end());
    main.ts.insert(main.ts.end(), piece.ts.begin(), piece.ts.end());
    auto r = Reader::FromView(out.bytes());
    ASSERT_OK(r);
    EXPECT_EQ(AllRows(**r), rows);
    ASSERT_EQ(main.runs.size(), (*r)->NumBlocks());
    // Blocks of 50, 50, 50 and 35 rows from w and 50, 50 and 48 from p make seven. The check
    // guards against a layout with too few blocks to exercise the different cuts.
    ASSERT_GT(main.runs.size(), 6u);
    for (size_t b = 0; b < (*r)->NumBlocks(); b++) {
      DecodedBlock d;
      ASSERT_OK((*r)->CompactTSBlock(b, d));
      std::vector<std::tuple<std::string, size_t, size_t>> want;
      d.ForEachRun([&](std::string_view e, size_t lo, size_t hi) { want.emplace_back(e, lo, hi); });
      EXPECT_EQ(main.runs[b], want) << b;
      EXPECT_EQ(main.ts[b], d.TS) << b;
    }
  }
}

// Block buffers given back at block ends (as pieces of a parallel encoding do) and grown again
// by the next rows leave the bytes and postings unchanged.
TEST(SegmentWriter, ReleasedBuffersLeaveTheBytesUnchanged) {
  for (Kind kind : {record::KindF64, record::KindI64, record::KindString}) {
    SCOPED_TRACE(int(kind));
    StringSink kept, released;
    Writer a(kept, Meta{1, 2, kind}, 4), b(released, Meta{1, 2, kind}, 4);
    a.SetIndexed(kind == record::KindString);
    b.SetIndexed(kind == record::KindString);
    int64_t t = 0;
    // With 4-row blocks, "c" fills one block and leaves two rows in the next, which "d" completes.
    // Those two rows are still unwritten when the buffers are released, so the release must keep
    // them.
    for (auto [e, n] : std::vector<std::pair<std::string, size_t>>{{"a", 4}, {"b", 4}, {"c", 6}, {"d", 2}}) {
      std::vector<int64_t> ts;
      std::vector<uint64_t> nums;
      std::vector<std::string> texts;
      for (size_t i = 0; i < n; i++, t += 1000) {
        ts.push_back(t);
        nums.push_back(kind == record::KindF64 ? std::bit_cast<uint64_t>(double(t) / 3) : uint64_t(t));
        texts.push_back(fmt::format("{}-{}", e, t));
      }
      std::vector<std::string_view> views(texts.begin(), texts.end());
      ASSERT_OK(a.AppendRun(e, ts, nums.data(), views.data()));
      ASSERT_OK(b.AppendRun(e, ts, nums.data(), views.data()));
      b.ReleaseBuffers();  // at a block's end after "a", "b" and "d"; mid-block after "c"
    }
    ASSERT_OK(a.Seal());
    ASSERT_OK(b.Seal());
    EXPECT_TRUE(kept.bytes() == released.bytes()) << kept.bytes().size() << " vs " << released.bytes().size();
    EXPECT_EQ(a.Postings().size(), b.Postings().size());
  }
}

TEST(SegmentWriter, FloatValueRanges) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Row> rows = {{"a", 1, Value::OfF64(nan)}, {"a", 2, Value::OfF64(nan)},   // block 0
                           {"a", 3, Value::OfF64(2.0)}, {"a", 4, Value::OfF64(-1.5)},  // block 1
                           {"a", 5, Value::OfF64(-0.0)}, {"a", 6, Value::OfF64(0.0)}};  // block 2
  // Two rows per block give the three blocks marked above: all NaN, ordinary numbers, and the two
  // zeros.
  auto img = SegmentImage(Meta{1, 1, record::KindF64}, rows, 2);
  auto r = Reader::FromView(img);
  ASSERT_OK(r);
  ASSERT_EQ((*r)->NumBlocks(), 3u);
  // NaN does not count towards a range, so a block of nothing else has none. Absence means
  // "unknown", not "empty", and pruning has to keep such a block.
  EXPECT_FALSE((*r)->BlockValRange(0).has_value());
  // Ranges are held as order keys, not as doubles, which lets the int64 comparison used for
  // integer segments work here too. Callers must convert their bounds the same way, as far does
  // below.
  EXPECT_EQ((*r)->BlockValRange(1), (I64Range{F64OrderKey(-1.5), F64OrderKey(2.0)}));
  // Of equal values the first counts: -0.0 is both the smallest and the largest.
  EXPECT_EQ((*r)->BlockValRange(2), (I64Range{-1, -1}));

  // A range far from every value prunes blocks 1 and 2 but never the NaN-only block.
  std::vector<I64Range> far = {{F64OrderKey(100.0), F64OrderKey(200.0)}};
  int64_t skipped = 0;
  int calls = 0;
  ASSERT_OK((*r)->ScanPruned("a", 0, 10, far, &skipped, [&](int64_t, const Value& v) {
                 EXPECT_TRUE(std::isnan(v.F64));
                 calls++;
                 return Error();
               }));
  EXPECT_EQ(skipped, 2);
  EXPECT_EQ(calls, 2);
  // A count of 1 covers the whole test so far: the value ranges read above and the two pruned
  // blocks were answered without decoding anything.
  EXPECT_EQ((*r)->DecodedBlocks(), 1u);
  EXPECT_TRUE((*r)->OverlapsRanges(far));  // the NaN block has no range
}

TEST(SegmentWriter, BloomFiltersMatchTheFormat) {
  struct Case {
    int distinct;
    size_t bytes;
  };
  // The sizes are consistent with ten bits per distinct value rounded up to a power of two, at
  // least 32 bytes: 25 values need 250 bits and fit in 256, 26 need 260 and take 512, and 4000
  // need 40000 and take 65536 bits, or 8192 bytes.
  for (const Case& c : std::vector<Case>{{1, 32}, {25, 32}, {26, 64}, {4000, 8192}}) {
    std::vector<Row> rows;
    std::set<std::string> values;
    for (int i = 0; i < c.distinct; i++) {
      std::string v = "value-" + std::to_string(i);
      values.insert(v);
      rows.push_back(Row{"e", i, Value::OfString(v)});
    }
    // The repeated value must not count towards the size. With 25 distinct values there are 26
    // rows, and a filter sized by rows would take 64 bytes where 32 are expected.
    rows.push_back(Row{"e", c.distinct, Value::OfString("value-0")});
    auto img = SegmentImage(Meta{1, 1, record::KindString}, rows, 0);
    auto r = Reader::FromView(img);
    ASSERT_OK(r);
    ASSERT_EQ((*r)->BlockBloom(0).size(), c.bytes) << c.distinct;
    // Equality with a separately built filter fixes the exact bits, not just the length. The loop
    // after it checks the property that pruning relies on: a value that was written is not
    // reported as absent.
    EXPECT_EQ((*r)->BlockBloom(0), BuildBloom(values)) << c.distinct;
    for (const std::string& v : values) EXPECT_TRUE((*r)->AnyBlockMayContainStr(v));
  }
  // Numeric blocks carry no filter and may contain anything.
  auto img = SegmentImage(Meta{1, 1, record::KindI64}, MakeRows(record::KindI64, 1, 10), 0);
  auto r = Reader::FromView(img);
  ASSERT_OK(r);
  EXPECT_TRUE((*r)->BlockBloom(0).empty());
  // Without a filter the answer has to be yes. A no would make a scan drop blocks that nothing is
  // known about.
  EXPECT_TRUE((*r)->BlockMayContainStr(0, "anything"));
}

TEST(SegmentReader, EmptySegmentAnswers) {
  // The image comes from the test builder because the Writer produces no bytes at all when it has
  // no rows.
  std::string img = BuildSegment(7, Meta{1, 1, record::KindString}, {});
  auto r = Reader::FromView(img);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->NumBlocks(), 0u);
  EXPECT_FALSE((*r)->AnyBlockMayContainStr("x"));
  // An empty list means no restriction, so it overlaps even a segment without blocks, whereas a
  // real range finds nothing to meet. ScanRanges treats an empty list the other way and matches no
  // row.
  EXPECT_TRUE((*r)->OverlapsRanges({}));
  std::vector<I64Range> some = {{1, 2}};
  EXPECT_FALSE((*r)->OverlapsRanges(some));
  EXPECT_FALSE((*r)->TSRange().has_value());
  // The result equals NumBlocks, here 0, when no block can hold the entity, so it has to be
  // compared with the count before it is used as an index.
  EXPECT_EQ((*r)->SearchBlock("a"), 0u);
}

TEST(SegmentReader, StandAloneFileRoundTripPerKind) {
  TempDir dir;
  for (Kind kind : {record::KindF64, record::KindI64, record::KindString, record::KindBytes}) {
    std::vector<Row> rows = MakeRows(kind, 5, 3000);
    std::string path = dir.File("seg-" + std::to_string(int(kind)));
    WriteBytes(path, SegmentImage(Meta{3, 64, kind}, rows, 0));
    auto r = Reader::Open(path);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->Meta(), (Meta{3, 64, kind}));
    EXPECT_EQ((*r)->NumRows(), rows.size());
    // A block size of 0 selects the default of 8192 rows. The 15000 rows then give (15000 + 8191)
    // / 8192 = 2 blocks.
    EXPECT_EQ((*r)->NumBlocks(), (rows.size() + 8191) / 8192);
    EXPECT_EQ(AllRows(**r), rows) << int(kind);
    // Timestamps restart at 1000 for each entity, so the range has to be taken over all blocks.
    // The first and last rows alone would not do in general.
    EXPECT_EQ((*r)->TSRange(), (I64Range{1000, 3000000}));
    EXPECT_OK((*r)->Close());
    // Closing twice is allowed, and the second call succeeds as well.
    EXPECT_OK((*r)->Close());
  }
}

// Decoders refill a reused DecodedBlock without clearing it first: blocks of different
// sizes decoded in turn into one object read exactly as into a fresh one.
TEST(SegmentReader, ReusedDecodedBlockAcrossBlockSizes) {
  for (Kind kind : {record::KindF64, record::KindI64, record::KindString}) {
    std::vector<Row> rows = MakeRows(kind, 3, 250);  // blocks of 300, 300 and 150 rows
    std::string img = SegmentImage(Meta{1, 1, kind}, rows, 300);
    auto r = Reader::FromView(img);
    ASSERT_OK(r);
    ASSERT_EQ((*r)->NumBlocks(), 3u);
    DecodedBlock reused;
    // The order goes from the short block to a long one and back. Decoding 150 rows over 300 would
    // expose leftover rows at the end, and the way up would expose missing growth.
    for (size_t b : {2, 0, 2, 1, 0}) {
      DecodedBlock fresh;
      ASSERT_OK((*r)->Block(b, reused));
      ASSERT_OK((*r)->Block(b, fresh));
      ASSERT_EQ(reused.size(), fresh.size()) << int(kind) << " " << b;
      EXPECT_EQ(reused.Entities, fresh.Entities);
      EXPECT_EQ(reused.TS, fresh.TS);
      for (size_t i = 0; i < fresh.size(); i++) {
        EXPECT_EQ(reused.ValueAt(i), fresh.ValueAt(i)) << int(kind) << " " << b << " " << i;
        // The rows are also checked against the input, since both objects could be wrong in the
        // same way. b * 300 is the block's first row because all blocks before the last are full.
        EXPECT_EQ(reused.ValueAt(i), rows[b * 300 + i].Val);
      }
    }
  }
}

// A compact block answers exactly as a full one: the same rows per entity (also for entities
// absent from the block, before, between and after its runs), the same runs in row order,
// timestamps and values; for dictionary entity columns and for compressed ones (many
// entities with few rows each), numbers and texts, into fresh and into reused objects.
TEST(SegmentReader, CompactBlockMatchesFullBlock) {
  struct Case {
    Kind kind;
    int entities, perEntity, blockRows;
  };
  for (const Case& c : std::vector<Case>{{record::KindF64, 7, 300, 1000},
                                         {record::KindI64, 5, 250, 300},
                                         {record::KindString, 4, 100, 150},
                                         {record::KindF64, 60, 2, 8192},    // compressed entity column
                                         {record::KindString, 60, 2, 50}}) {
    SCOPED_TRACE(::testing::Message() << int(c.kind) << " " << c.entities << "x" << c.perEntity);
    std::vector<Row> rows = MakeRows(c.kind, c.entities, c.perEntity);
    std::string img = SegmentImage(Meta{1, 1, c.kind}, rows, c.blockRows);
    auto r = Reader::FromView(img);
    ASSERT_OK(r);
    DecodedBlock reused;
    for (size_t b = 0; b < (*r)->NumBlocks(); b++) {
      DecodedBlock full, compact;
      ASSERT_OK((*r)->Block(b, full));
      // The reused object goes through full, compact, timestamps-only and full again. Each decode
      // has to undo what the previous form left behind, such as the per-row entity list or the
      // values.
      ASSERT_OK((*r)->Block(b, reused));  // a full block first, then compact into it
      ASSERT_OK((*r)->CompactBlock(b, compact));
      ASSERT_OK((*r)->CompactBlock(b, reused));
      for (const DecodedBlock* d : {&compact, &reused}) {
        // A compact block leaves the per-row list empty, so code that gets one must go through
        // ForEachRun or EntityRows and not index Entities.
        EXPECT_TRUE(d->Entities.empty());
        EXPECT_EQ(d->TS, full.TS);
        ASSERT_EQ(d->size(), full.size());
        for (size_t i = 0; i < full.size(); i++) ASSERT_EQ(d->ValueAt(i), full.ValueAt(i)) << b << " " << i;
        std::vector<std::tuple<std::string, size_t, size_t>> want, got;
        full.ForEachRun([&](std::string_view e, size_t lo, size_t hi) { want.emplace_back(e, lo, hi); });
        d->ForEachRun([&](std::string_view e, size_t lo, size_t hi) { got.emplace_back(e, lo, hi); });
        EXPECT_EQ(got, want);
        // The loop runs one step beyond both ends to reach absent names. An added "x" sorts right
        // after its entity and before the next, and "a" and "z" lie outside all of them. At -1 the
        // name is replaced by the bare prefix, which sorts before the first entity.
        for (int e = -1; e <= c.entities; e++) {
          for (std::string name : {EntityName(e < 0 ? 0 : e), EntityName(e) + "x", std::string("a"), std::string("z")}) {
            if (e < 0) name = "dev-";
            EXPECT_EQ(d->EntityRows(name), full.EntityRows(name)) << name;
          }
        }
      }
      // Timestamps only: the same runs and timestamps, no values, into a reused block too.
      DecodedBlock tsOnly;
      ASSERT_OK((*r)->CompactTSBlock(b, tsOnly));
      ASSERT_OK((*r)->CompactTSBlock(b, reused));
      for (const DecodedBlock* d : {&tsOnly, &reused}) {
        EXPECT_EQ(d->TS, full.TS);
        // The reused block held values from the compact decode just before, so this also shows
        // that they are cleared and cannot be taken for values of this block.
        EXPECT_TRUE(d->F64.empty() && d->I64.empty() && d->Strs.empty());
        std::vector<std::tuple<std::string, size_t, size_t>> want, got;
        full.ForEachRun([&](std::string_view e, size_t lo, size_t hi) { want.emplace_back(e, lo, hi); });
        d->ForEachRun([&](std::string_view e, size_t lo, size_t hi) { got.emplace_back(e, lo, hi); });
        EXPECT_EQ(got, want);
      }
      // After a compact decode a full one gives the per-row list again.
      ASSERT_OK((*r)->Block(b, reused));
      EXPECT_EQ(reused.Entities, full.Entities);
    }
  }
}

TEST(SegmentReader, ParseAndDecodeFaults) {
  TempDir dir;
  std::vector<Row> rows = MakeRows(record::KindF64, 2, 100);
  Meta meta{1, 2, record::KindF64};
  std::string good = SegmentImage(meta, rows, 0);
  const size_t headerEnd = 8;  // magic, version, table 1, channel 2, kind

  WriteBytes(dir.File("short"), good.substr(0, 13));
  EXPECT_TRUE(Reader::Open(dir.File("short")).error().Is(ErrCorrupt));
  // A missing file keeps its system error, so a caller can tell it apart from a file that exists
  // but is damaged.
  EXPECT_EQ(Reader::Open(dir.File("missing")).error().Errno(), ENOENT);

  struct Case {
    const char* name;
    size_t pos;
    char value;
  };
  // The last 12 bytes are the index checksum, the index length and the trailing magic, with the
  // index right before them. That is why these cases count back from the end, while the header
  // cases count from the start.
  for (const Case& c : std::vector<Case>{{"version 0", 4, 0},
                                         {"version 8", 4, 8},
                                         {"table id", 5, 9},
                                         {"channel id", 6, 9},
                                         {"kind", 7, 2},
                                         {"index byte", good.size() - 20, 0x55},
                                         {"index crc", good.size() - 12, 0x55},
                                         {"index length", good.size() - 8, 0x7f},
                                         {"trailing magic", good.size() - 1, 'X'}}) {
    std::string bad = good;
    // If the byte already has the chosen value, the next one is used, so that each case really
    // changes the image.
    bad[c.pos] = bad[c.pos] == c.value ? char(c.value + 1) : c.value;
    auto r = Reader::FromView(bad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrCorrupt)) << c.name;
  }

  // A changed byte inside the block frame: decoding fails, parsing does not.
  std::string bad = good;
  // Flipping a bit changes the byte whatever it was. Opening does not decode the blocks, so the
  // fault must surface when one is read, in all three decode forms, including the one that returns
  // no values.
  bad[headerEnd + 20] ^= 0x10;
  auto r = Reader::FromView(bad);
  ASSERT_OK(r);
  DecodedBlock blk;
  EXPECT_TRUE((*r)->Block(0, blk).Is(ErrCorrupt));
  EXPECT_TRUE((*r)->CompactBlock(0, blk).Is(ErrCorrupt));
  EXPECT_TRUE((*r)->CompactTSBlock(0, blk).Is(ErrCorrupt));

  // Declared raw lengths other than the frame's content, and a wrong block CRC.
  for (SegmentOpts o : {SegmentOpts{8192, -1, false}, SegmentOpts{8192, 1, false},
                        SegmentOpts{8192, 0, true}}) {
    std::string img = BuildSegment(7, meta, rows, o);
    auto rr = Reader::FromView(img);
    ASSERT_OK(rr);
    EXPECT_TRUE((*rr)->Block(0, blk).Is(ErrCorrupt));
    EXPECT_TRUE((*rr)->CompactBlock(0, blk).Is(ErrCorrupt));
    EXPECT_TRUE((*rr)->CompactTSBlock(0, blk).Is(ErrCorrupt));
  }
  std::string img = BuildSegment(7, meta, rows);
  auto clean = Reader::FromView(img);
  ASSERT_OK(clean);
  // The unaltered image is the control: it shows that the failures above come from the options and
  // not from the builder. blk has been through all the failed decodes and must still take a good
  // block.
  ASSERT_OK((*clean)->Block(0, blk));
  EXPECT_EQ(blk.size(), rows.size());
}

// 3 entities x 5000 rows in blocks of 1000: blocks 0-4 hold dev-0000, 5-9 dev-0001, 10-14
// dev-0002; int values e * 1e6 + i.
class PruneTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use r_ without
  // checking it. The block count is asserted because the expected numbers below depend on this
  // layout.
  void SetUp() override {
    rows_ = MakeRows(record::KindI64, 3, 5000);
    img_ = SegmentImage(Meta{1, 1, record::KindI64}, rows_, 1000);
    auto r = Reader::FromView(img_);
    ASSERT_OK(r);
    r_ = std::move(*r);
    ASSERT_EQ(r_->NumBlocks(), 15u);
  }
  std::vector<Row> rows_;
  std::string img_;
  // Declared after img_, so it is destroyed first and the reader does not outlive the bytes it was
  // opened on.
  std::unique_ptr<Reader> r_;
};

TEST_F(PruneTest, EntityTSAndValuePruning) {
  struct Case {
    const char* name;
    std::string entity;
    int64_t from, to;
    std::vector<I64Range> ranges;
    // The three expected numbers are blocks decoded, blocks skipped by value range, and rows
    // delivered. Blocks ruled out by entity or time are not counted as skipped: in "ts and range"
    // the window leaves two blocks, and the range then drops both.
    uint64_t decoded;
    int64_t skipped;
    size_t rows;
  };
  int64_t e1 = 1000000;
  // Row i has ts (i + 1) * 1000. The window 999000 to 1002000 thus takes the last two rows of one
  // block and the first two of the next. A value range drops whole blocks but does not filter
  // rows: the range of 101 values still delivers all 1000 rows of its block.
  std::vector<Case> cases = {
      {"whole entity", "dev-0001", INT64_MIN, INT64_MAX, {}, 5, 0, 5000},
      {"absent entity", "dev-00015", INT64_MIN, INT64_MAX, {}, 0, 0, 0},
      {"past the last", "zzz", INT64_MIN, INT64_MAX, {}, 0, 0, 0},
      {"ts window in one block", "dev-0001", 2001000, 2500000, {}, 1, 0, 500},
      {"ts window over two blocks", "dev-0002", 999000, 1002000, {}, 2, 0, 4},
      {"value range in one block", "dev-0001", INT64_MIN, INT64_MAX, {{e1 + 2500, e1 + 2600}}, 1, 4, 1000},
      {"two ranges", "dev-0001", INT64_MIN, INT64_MAX, {{e1 + 10, e1 + 20}, {e1 + 4990, e1 + 6000}}, 2, 3, 2000},
      {"range missing all", "dev-0001", INT64_MIN, INT64_MAX, {{5, 6}}, 0, 5, 0},
      {"ts and range", "dev-0001", 1000, 1999000, {{e1 + 3000, e1 + 3001}}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    // The reader's counter runs on over all cases, so each case is measured by the difference.
    uint64_t before = r_->DecodedBlocks();
    int64_t skipped = 0;
    size_t n = 0;
    int64_t lastTS = INT64_MIN;
    Error err = r_->ScanPruned(c.entity, c.from, c.to, c.ranges, &skipped,
                               [&](int64_t ts, const Value& v) {
                                 EXPECT_GE(ts, c.from);
                                 EXPECT_LE(ts, c.to);
                                 // Strictly rising timestamps show that blocks are visited in
                                 // order and that no row is delivered twice.
                                 EXPECT_GT(ts, lastTS);
                                 EXPECT_EQ(v.I64 / 1000000, c.entity.back() - '0');
                                 lastTS = ts;
                                 n++;
                                 return Error();
                               });
    ASSERT_OK(err) << c.name;
    EXPECT_EQ(r_->DecodedBlocks() - before, c.decoded) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
    EXPECT_EQ(n, c.rows) << c.name;
  }
}

TEST_F(PruneTest, ScanRangesEachEntityAndCallbackErrors) {
  int64_t skipped = 0;
  std::vector<std::pair<std::string, int64_t>> got;
  // The first range spans the end of dev-0001 and the start of dev-0002 and so touches blocks 9
  // and 10. The second lies in block 12. Unlike ScanPruned, this scan also filters rows, so 4 of
  // the 3000 decoded rows come out and 12 blocks are skipped.
  std::vector<I64Range> ranges = {{1000000 + 4999, 2000000 + 0}, {2000000 + 2000, 2000000 + 2001}};
  ASSERT_OK(r_->ScanRanges(ranges, &skipped, [&](std::string_view e, const Value& v) {
                   got.emplace_back(std::string(e), v.I64);
                   return Error();
                 }));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"dev-0001", 1004999}, {"dev-0002", 2000000}, {"dev-0002", 2002000},
                     {"dev-0002", 2002001}}));
  EXPECT_EQ(skipped, 12);
  EXPECT_EQ(r_->DecodedBlocks(), 3u);

  skipped = 0;
  // No ranges means no matches: all 15 blocks are skipped and the decoded count stays at 3.
  ASSERT_OK(r_->ScanRanges({}, &skipped, [&](std::string_view, const Value&) {
                   ADD_FAILURE() << "no row expected";
                   return Error();
                 }));
  EXPECT_EQ(skipped, 15);
  EXPECT_EQ(r_->DecodedBlocks(), 3u);

  std::vector<std::string> ents;
  ASSERT_OK(r_->EachEntityTS(4500000, 5500000, [&](std::string_view e) {
                   ents.emplace_back(e);
                   return Error();
                 }));
  // Block 4 (dev-0000 up to 5000000) and block 9 ... rows 4500000-5000000 of each entity, and
  // 5000000 is the last ts: one block per entity meets the window.
  EXPECT_EQ(ents, (std::vector<std::string>{"dev-0000", "dev-0001", "dev-0002"}));

  Error stop = Error::New("stop here");
  int calls = 0;
  // The third call returns the error, and the scan must stop there and hand back that same error,
  // although thousands of rows of the entity remain.
  Error err = r_->Scan("dev-0000", INT64_MIN, INT64_MAX, [&](int64_t, const Value&) {
    return ++calls == 3 ? stop : Error();
  });
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(calls, 3);

  EXPECT_EQ(r_->SearchBlock("dev-0001"), 5u);
  // The result is the first block whose entities reach the name. "dev-00005" sorts after
  // "dev-0000" and before "dev-0001", so it gives block 5 without being present, and the caller
  // still has to check for the entity.
  EXPECT_EQ(r_->SearchBlock("dev-00005"), 5u);
  EXPECT_EQ(r_->SearchBlock("a"), 0u);
  EXPECT_EQ(r_->SearchBlock("zzz"), 15u);
  // Both ends of a window are inclusive: it meets the data when it starts at the last ts, and no
  // longer one unit later.
  EXPECT_TRUE(r_->OverlapsTS(5000000, 6000000));
  EXPECT_FALSE(r_->OverlapsTS(5000001, 6000000));
  // The stored values run from 0 to 2004999, so one range ends just below them and the other
  // starts above.
  std::vector<I64Range> miss = {{-10, -1}, {3000000, 4000000}};
  EXPECT_FALSE(r_->OverlapsRanges(miss));
}

TEST(SegmentReader, BloomPruningSkipsExactlyTheFilteredBlocks) {
  // Each block of 100 rows holds 5 values of its own ("b<block>-<k>").
  std::vector<Row> rows;
  for (int i = 0; i < 2000; i++)
    rows.push_back(Row{"e", i, Value::OfString("b" + std::to_string(i / 100) + "-" + std::to_string(i % 5))});
  auto img = SegmentImage(Meta{1, 1, record::KindString}, rows, 100);
  auto r = Reader::FromView(img);
  ASSERT_OK(r);
  ASSERT_EQ((*r)->NumBlocks(), 20u);
  for (int b = 0; b < 20; b++) {
    std::set<std::string> vals;
    for (int k = 0; k < 5; k++) vals.insert("b" + std::to_string(b) + "-" + std::to_string(k));
    // Comparing each filter with one built from the block's own five values makes sure that no
    // value of a neighbouring block has leaked in.
    ASSERT_EQ((*r)->BlockBloom(size_t(b)), BuildBloom(vals));
  }
  // The probe answers with the filter's bits: for a value of block 7, exactly the blocks whose
  // filter has all six bits set are kept, and block 7 is among them.
  std::string target = "b7-3";
  std::set<std::string> one = {target};
  // Bit positions depend on the filter's size, so this comparison works because five values and
  // one value both give 32 bytes. With more distinct values per block the sizes would differ and
  // the bytes could not be matched up.
  std::string probeBits = BuildBloom(one);  // 32 bytes: the bits the value sets in a 256-bit filter
  for (size_t b = 0; b < 20; b++) {
    std::string_view f = (*r)->BlockBloom(b);
    bool all = true;
    for (size_t i = 0; i < f.size(); i++)
      if ((uint8_t(probeBits[i]) & ~uint8_t(f[i])) != 0) all = false;
    // The expectation is worked out from the bits and not from the block number, because another
    // block may have all the needed bits set by chance. Such a false positive costs a decode but
    // loses no row.
    EXPECT_EQ((*r)->BlockMayContainStr(b, target), all) << b;
  }
  EXPECT_TRUE((*r)->BlockMayContainStr(7, target));
  EXPECT_TRUE((*r)->AnyBlockMayContainStr(target));
}

}  // namespace
}  // namespace vorn::segment
