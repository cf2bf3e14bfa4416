// Older segment (versions 1 to 6) and pack (versions 2 to 4) layouts, built by the test's own
// builder, read value for value; blocks without value ranges or filters are never pruned.
#include <gtest/gtest.h>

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
  for (uint8_t ver = 1; ver <= 7; ver++) {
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
  for (uint8_t ver = 2; ver <= 7; ver++) {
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

}  // namespace
}  // namespace vorn::segment
