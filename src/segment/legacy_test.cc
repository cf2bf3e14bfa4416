// Older segment (versions 1 to 7) and pack (versions 2 to 4) layouts, built by the test's own
// builder, and a pack file the version-7 writer made, read value for value; blocks without
// value ranges or filters are never pruned.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "fmt/format.h"
#include "segment/legacy_builder.h"
#include "segment/segment.h"
#include "testing/store/store.h"

namespace vorn::segment {
namespace {

using namespace vorn::testing;
using namespace vorn::segment::testing;

TEST(LegacySegment, EveryVersionReadsBack) {
  TempDir dir;
  for (uint8_t ver = 1; ver <= 8; ver++) {
    for (Kind kind : {record::KindF64, record::KindI64, record::KindString, record::KindBytes}) {
      std::vector<Row> rows = MakeRows(kind, 3, 700, ver);
      std::string path = dir.File("v" + std::to_string(ver) + "k" + std::to_string(int(kind)));
      WriteBytes(path, BuildSegment(ver, Meta{2, 3, kind}, rows, SegmentOpts{500}));
      auto r = Reader::Open(path);
      ASSERT_OK(r) << int(ver) << " " << r.error().message();
      EXPECT_EQ((*r)->version(), ver);
      EXPECT_EQ((*r)->Meta(), (Meta{2, 3, kind}));
      ASSERT_EQ((*r)->NumBlocks(), 5u);
      EXPECT_EQ(AllRows(**r), rows) << int(ver) << " kind " << int(kind);

      std::vector<Row> one;
      ASSERT_OK((*r)->Scan(EntityName(1), INT64_MIN, INT64_MAX, [&](int64_t ts, const Value& v) {
                       one.push_back(Row{EntityName(1), ts, v});
                       return Error();
                     }));
      EXPECT_EQ(one, std::vector<Row>(rows.begin() + 700, rows.begin() + 1400));

      // Value ranges exist from version 5 on, Bloom filters from version 6 on.
      bool numeric = kind == record::KindF64 || kind == record::KindI64;
      std::vector<I64Range> miss = {{INT64_MIN, INT64_MIN}};
      EXPECT_EQ((*r)->OverlapsRanges(miss), !(numeric && ver >= 5)) << int(ver);
      EXPECT_EQ((*r)->AnyBlockMayContainStr("never stored"), !(!numeric && ver >= 6)) << int(ver);
      int64_t skipped = 0;
      uint64_t before = (*r)->DecodedBlocks();
      ASSERT_OK((*r)->ScanRanges(miss, &skipped, [](std::string_view, const Value&) {
                       return Error();
                     }));
      EXPECT_EQ(skipped, numeric && ver >= 5 ? 5 : 0) << int(ver);
      EXPECT_EQ((*r)->DecodedBlocks() - before, numeric && ver >= 5 ? 0u : 5u) << int(ver);
    }
  }
}

TEST(LegacySegment, ChecksumsByVersion) {
  std::vector<Row> rows = MakeRows(record::KindI64, 1, 50);
  Meta meta{1, 1, record::KindI64};
  DecodedBlock blk;
  // From version 2 on a wrong block CRC is caught; version 1 has none.
  for (uint8_t ver = 2; ver <= 8; ver++) {
    std::string img = BuildSegment(ver, meta, rows, SegmentOpts{8192, 0, true});
    auto r = Reader::FromView(img);
    ASSERT_OK(r);
    EXPECT_TRUE((*r)->Block(0, blk).Is(ErrCorrupt)) << int(ver);
  }
  // Version 3's index CRC covers only the index: a header change passes it, v4+ catch it.
  for (uint8_t ver : {3, 4, 6}) {
    std::string img = BuildSegment(ver, meta, rows);
    img[5] = 9;  // table id
    auto r = Reader::FromView(img);
    EXPECT_EQ(r.has_value(), ver == 3) << int(ver);
  }
  // Versions 1 and 2 have no index CRC: a changed first-entity byte in the index parses.
  for (uint8_t ver : {1, 2}) {
    std::string img = BuildSegment(ver, meta, rows);
    size_t idxStart = img.size() - 8 - LoadU32(img.data() + img.size() - 8);
    img[idxStart + 2] = 'A';  // block count, entity length, then the entity's first byte
    auto r = Reader::FromView(img);
    ASSERT_OK(r) << int(ver);
    EXPECT_EQ((*r)->Span(0).FirstEntity.substr(0, 1), "A");
  }
}

// A column holding more values than its block's row count is a corrupt file: ErrCorrupt
// itself, not an error of the column's codec.
TEST(LegacySegment, ColumnLongerThanItsBlockIsCorrupt) {
  for (uint8_t ver : {1, 2, 6, 7}) {
    for (Kind kind : {record::KindF64, record::KindI64, record::KindString}) {
      for (int column : {0, 1, 2}) {
        for (int extra : {1, 1000}) {
          SCOPED_TRACE(fmt::format("version {} kind {} column {} extra {}", ver, int(kind), column, extra));
          std::vector<Row> rows = MakeRows(kind, 2, 40);
          SegmentOpts o;
          o.extraColumn = column;
          o.extraValues = extra;
          std::string img = BuildSegment(ver, Meta{1, 2, kind}, rows, o);
          auto r = Reader::FromView(img);
          ASSERT_OK(r);
          DecodedBlock blk;
          Error err = (*r)->Block(0, blk);
          EXPECT_TRUE(err.Is(ErrCorrupt)) << err.message();
          EXPECT_EQ(err.message(), ErrCorrupt.message());
        }
      }
    }
  }
}

// Entities and texts decoded from uncompressed blocks (versions 1 to 6) stay valid after the
// reader is closed and its mapping gone, as those of compressed blocks always did.
TEST(LegacySegment, DecodedTextsOutliveTheReader) {
  TempDir dir;
  for (uint8_t ver : {1, 2, 4, 6, 7}) {
    for (Kind kind : {record::KindString, record::KindBytes}) {
      SCOPED_TRACE(fmt::format("version {} kind {}", ver, int(kind)));
      std::vector<Row> rows = MakeRows(kind, 3, 30, ver);
      std::string img = BuildSegment(ver, Meta{1, 2, kind}, rows);
      const std::string path = dir.File(fmt::format("v{}k{}", ver, int(kind)));
      WriteBytes(path, img);
      DecodedBlock mapped, owned;
      {
        auto r = Reader::Open(path);
        ASSERT_OK(r);
        ASSERT_OK((*r)->Block(0, mapped));
        ASSERT_OK((*r)->Close());  // unmapped here
      }
      {
        auto r = Reader::FromOwned(img);
        ASSERT_OK(r);
        ASSERT_OK((*r)->Block(0, owned));
      }  // the owned image is freed here
      for (DecodedBlock* blk : {&mapped, &owned}) {
        ASSERT_EQ(blk->size(), rows.size());
        for (size_t i = 0; i < rows.size(); i++) {
          EXPECT_EQ(blk->Entities[i], rows[i].Entity) << i;
          EXPECT_EQ(blk->Strs[i], rows[i].Val.Str) << i;
        }
      }
    }
  }
}

TEST(LegacyPack, Versions2To4) {
  TempDir dir;
  std::vector<Row> f = MakeRows(record::KindF64, 2, 9000, 1);
  std::vector<Row> s = MakeRows(record::KindString, 2, 9000, 2);
  std::string fseg = BuildSegment(7, Meta{6, 1, record::KindF64}, f);
  std::string sseg = BuildSegment(4, Meta{6, 2, record::KindString}, s);
  uint64_t h = HashValue(s[0].Val.Str);
  std::vector<Posting> posts = {{h, 0}, {h, 1}};
  std::vector<std::string> ents = {EntityName(0), EntityName(1)};
  for (uint8_t ver : {2, 3, 4}) {
    std::string path = dir.File("p" + std::to_string(ver));
    WriteBytes(path, BuildPack(ver, 6,
                               {{1, record::KindF64, fseg, {}, -1, {}, 0},
                                {2, record::KindString, sseg, posts, -1, {}, 0}},
                               ents));
    auto p = OpenPack(path);
    ASSERT_OK(p) << int(ver) << " " << p.error().message();
    EXPECT_EQ((*p)->version(), ver);
    ASSERT_NE((*p)->Entities(), nullptr);
    EXPECT_EQ(*(*p)->Entities(), ents);
    EXPECT_EQ((*p)->HasPostings(2), ver >= 3);
    std::vector<uint32_t> wantBlocks;
    if (ver >= 3) wantBlocks = {0, 1};
    EXPECT_EQ((*p)->ProbeBlocks(2, h), wantBlocks);
    EXPECT_EQ((*p)->ChannelCompressed(1), ver == 4);
    auto rf = (*p)->Channel(1);
    auto rs = (*p)->Channel(2);
    ASSERT_TRUE(rf.has_value() && *rf != nullptr && rs.has_value() && *rs != nullptr);
    EXPECT_EQ(AllRows(**rf), f);
    EXPECT_EQ(AllRows(**rs), s);
    EXPECT_EQ((*rs)->version(), 4);
  }
}

// The rows of testdata/pack-v5-segments-v7.seg, a pack written by the writer of segment
// version 7 (pack version 5): table 7; entities dev-01 to dev-03 with 300 rows each at
// ts 1000 + 10 j, 128 rows per block; channel 1 two-place decimals, channel 2 awkward floats
// (NaN, -0, infinities, values with no short decimal form, random bit patterns), channel 3
// int64, channel 4 indexed text.
double fixtureAwkward(int e, int j) {
  static const double list[] = {std::nan(""), -0.0, INFINITY, -INFINITY, 0.1 + 0.2, 5e-324,
                                std::numeric_limits<double>::max(), 1.0 / 3, 123.456, 0.0};
  int i = (j + e) % 11;
  if (i < 10) return list[i];
  uint64_t x = uint64_t(j * 7919 + e) * 0x9e3779b97f4a7c15ull;
  return std::bit_cast<double>(x ^ (x >> 29));
}

Value fixtureValue(uint32_t ch, int e, int j) {
  switch (ch) {
    case 1: return Value::OfF64(double(2000 + (j * 37 + e * 11) % 500 - 250) / 100.0);
    case 2: return Value::OfF64(fixtureAwkward(e, j));
    case 3: return Value::OfI64(int64_t(j) * j - e);
    default: return Value::OfString("s" + std::to_string(j / 50));
  }
}

void expectSameRows(const std::vector<Row>& got, uint32_t ch) {
  const char* ents[] = {"dev-01", "dev-02", "dev-03"};
  ASSERT_EQ(got.size(), 900u) << "channel " << ch;
  for (int e = 0; e < 3; e++) {
    for (int j = 0; j < 300; j++) {
      const Row& r = got[size_t(e * 300 + j)];
      const Value want = fixtureValue(ch, e, j);
      ASSERT_EQ(r.Entity, ents[e]);
      ASSERT_EQ(r.TS, 1000 + j * 10);
      ASSERT_EQ(r.Val.Kind, want.Kind);
      if (want.Kind == record::KindF64) {
        ASSERT_EQ(std::bit_cast<uint64_t>(r.Val.F64), std::bit_cast<uint64_t>(want.F64))
            << "channel " << ch << " entity " << e << " row " << j;
      } else {
        ASSERT_EQ(r.Val, want) << "channel " << ch << " entity " << e << " row " << j;
      }
    }
  }
}

// A pack the version-7 writer made reads value for value; its rows written again take the
// current version, read back the same, and the decimal channel shrinks.
TEST(LegacyPack, FileOfTheVersion7Writer) {
  auto p = OpenPack(std::string(SEGMENT_TESTDATA) + "/pack-v5-segments-v7.seg");
  ASSERT_OK(p);
  EXPECT_EQ((*p)->version(), 5);
  EXPECT_EQ((*p)->table(), 7u);
  auto recs = (*p)->Records();
  ASSERT_OK(recs);
  EXPECT_FALSE(recs->has_value());  // written before packs kept row records
  ASSERT_NE((*p)->Entities(), nullptr);
  EXPECT_EQ(*(*p)->Entities(), (std::vector<std::string>{"dev-01", "dev-02", "dev-03"}));
  std::vector<uint32_t> withS5;  // the blocks of rows j 250-299 of each entity
  for (int e = 0; e < 3; e++) {
    for (int j = 250; j < 300; j++) {
      const uint32_t b = uint32_t(e * 300 + j) / 128;
      if (withS5.empty() || withS5.back() != b) withS5.push_back(b);
    }
  }
  EXPECT_EQ((*p)->ProbeBlocks(4, HashValue("s5")), withS5);
  for (uint32_t ch = 1; ch <= 4; ch++) {
    SCOPED_TRACE(ch);
    auto r = (*p)->Channel(ch);
    ASSERT_OK(r);
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->version(), 7);
    EXPECT_EQ((*r)->NumBlocks(), 8u);
    const std::vector<Row> rows = AllRows(**r);
    expectSameRows(rows, ch);

    const std::string again = SegmentImage((*r)->Meta(), rows, 128);
    auto r2 = Reader::FromView(again);
    ASSERT_OK(r2);
    EXPECT_EQ((*r2)->version(), CurrentVersion);
    expectSameRows(AllRows(**r2), ch);
    for (size_t b = 0; b < (*r)->NumBlocks(); b++) {
      const std::optional<I64Range> was = (*r)->BlockValRange(b), now = (*r2)->BlockValRange(b);
      ASSERT_EQ(was.has_value(), now.has_value()) << "block " << b;
      if (was) {
        EXPECT_EQ(std::pair(was->Lo, was->Hi), std::pair(now->Lo, now->Hi)) << "block " << b;
      }
    }
    std::string scratch;
    auto old = (*p)->ChannelBytes(ch, scratch);
    ASSERT_OK(old);
    ASSERT_TRUE(old->has_value());
    if (ch == 1) {
      EXPECT_LT(again.size() * 2, (*old)->size()) << again.size() << " against " << (*old)->size();
    }
  }
}

}  // namespace
}  // namespace vorn::segment
