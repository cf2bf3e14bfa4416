// Rewriting a segment file's table and channel ids: the file reads back with the new ids and
// every row, its stored blocks byte for byte the same, for every version and for headers that
// grow, shrink or keep their length; damaged files are refused and left as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "segment/format.h"
#include "segment/legacy_builder.h"
#include "segment/segment.h"
#include "testing/assert_ok.h"
#include "testing/store/store.h"
#include "testing/testing.h"

namespace vorn::segment {
namespace {

using namespace vorn::testing;
using namespace vorn::segment::testing;

// The stored blocks of a segment image: from the header's end to the index's start.
std::string blockRegion(std::string_view image) {
  std::string_view rest = image.substr(5);
  uint64_t v;
  (void)GetUvarint(rest, &v);
  (void)GetUvarint(rest, &v);
  const size_t headerEnd = image.size() - rest.size() + 1;
  const uint8_t ver = uint8_t(image[4]);
  const size_t idxEnd = image.size() - (ver >= 3 ? 12 : 8);
  const size_t idxLen = LoadU32(image.data() + image.size() - 8);
  return std::string(image.substr(headerEnd, idxEnd - idxLen - headerEnd));
}

TEST(SegmentRewriteIDs, EveryVersionAndHeaderLength) {
  struct Case {
    uint8_t ver;
    record::Kind kind;
    Meta from;
    uint32_t table, channel;
  };
  const std::vector<Case> cases = {
      {8, record::KindString, {3, 4, record::KindString}, 9, 11},         // same length
      {8, record::KindF64, {3, 4, record::KindF64}, 300, 70000},          // longer header
      {7, record::KindString, {3, 4, record::KindString}, 9, 11},
      {7, record::KindF64, {3, 4, record::KindF64}, 300, 70000},          // longer header
      {7, record::KindI64, {70000, 300, record::KindI64}, 2, 1},          // shorter header
      {7, record::KindBytes, {1, 1, record::KindBytes}, 1, 200},          // channel only
      {6, record::KindString, {5, 6, record::KindString}, 500, 6},
      {5, record::KindI64, {5, 6, record::KindI64}, 7, 8},
      {4, record::KindF64, {200, 6, record::KindF64}, 7, 8},
      {3, record::KindString, {5, 6, record::KindString}, 128, 6},  // checksum over the index only
      {2, record::KindI64, {5, 6, record::KindI64}, 128, 129},      // no checksum
      {1, record::KindF64, {300, 6, record::KindF64}, 1, 6},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v" << int(c.ver) << " " << c.from.Table << "/" << c.from.Channel << " -> "
                                      << c.table << "/" << c.channel);
    const std::vector<Row> rows = MakeRows(c.kind, 6, 25);
    const std::string image = c.ver == CurrentVersion ? SegmentImage(c.from, rows, 16, false)
                                                      : BuildSegment(c.ver, c.from, rows, SegmentOpts{16});
    const std::string path = dir.File("c.seg");
    WriteBytes(path, image);
    ASSERT_OK(RewriteHeaderIDs(path, c.table, c.channel));

    const std::string after = ReadBytes(path);
    EXPECT_EQ(blockRegion(after), blockRegion(image));
    EXPECT_EQ(after[4], char(c.ver));
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<Reader> r, Reader::Open(path));
    EXPECT_EQ(r->Meta(), (Meta{c.table, c.channel, c.kind}));
    EXPECT_GT(r->NumBlocks(), 5u);
    EXPECT_EQ(AllRows(*r), rows);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

TEST(SegmentRewriteIDs, SameIDsLeaveTheFileAlone) {
  TempDir dir;
  const std::string path = dir.File("c.seg");
  const std::string image = SegmentImage(Meta{4, 5, record::KindI64}, MakeRows(record::KindI64, 2, 10), 8);
  WriteBytes(path, image);
  ASSERT_OK(RewriteHeaderIDs(path, 4, 5));
  EXPECT_EQ(ReadBytes(path), image);
}

TEST(SegmentRewriteIDs, DamagedFilesAreRefusedUnchanged) {
  const std::string good = SegmentImage(Meta{4, 5, record::KindString}, MakeRows(record::KindString, 3, 20), 8);
  struct Case {
    std::string name;
    std::string image;
  };
  std::vector<Case> cases;
  {
    std::string s = good;
    s[s.size() - 20] ^= 0x01;  // inside the index
    cases.push_back({"index byte", s});
  }
  {
    std::string s = good;
    s[6] ^= 0x01;  // the channel id: covered by the index checksum
    cases.push_back({"header byte", s});
  }
  cases.push_back({"too short", good.substr(0, 13)});
  {
    std::string s = good;
    s[0] = 'X';
    cases.push_back({"magic", s});
  }
  {
    std::string s = good;
    StoreU32(s.data() + s.size() - 8, uint32_t(s.size()));  // index longer than the file
    cases.push_back({"index length", s});
  }
  cases.push_back({"not a segment", std::string(64, 'a')});
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("c.seg");
    WriteBytes(path, c.image);
    // The new ids make the header longer, so a refusal must come before any rewrite.
    Error err = RewriteHeaderIDs(path, 70000, 70000);
    EXPECT_TRUE(err.Is(ErrCorrupt)) << err.message();
    EXPECT_EQ(ReadBytes(path), c.image);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  EXPECT_FALSE(RewriteHeaderIDs(dir.File("missing.seg"), 1, 1).ok());
}

// Version 1 and 2 files carry no checksum: an index offset outside the block region is what
// shows them damaged, and the rewrite of a longer header refuses it.
TEST(SegmentRewriteIDs, UncheckedVersionsStillCheckBlockOffsets) {
  const std::vector<Row> rows = MakeRows(record::KindI64, 2, 10);
  std::string image = BuildSegment(2, Meta{4, 5, record::KindI64}, rows, SegmentOpts{8});
  // The first entry's offset: after the block count and two one-byte-length entity strings.
  const size_t idxLen = LoadU32(image.data() + image.size() - 8);
  const size_t idxStart = image.size() - 8 - idxLen;
  std::string_view idx = std::string_view(image).substr(idxStart);
  uint64_t n;
  ASSERT_TRUE(GetUvarint(idx, &n));
  std::string_view first, last;
  detail::ByteReader br{idx};
  int64_t ts;
  ASSERT_TRUE(br.LenBytes(&first) && br.LenBytes(&last) && br.Varint(&ts) && br.Varint(&ts));
  const size_t offsetAt = image.size() - br.in.size();
  image[offsetAt] = 0x01;  // the block now starts inside the header
  TempDir dir;
  const std::string path = dir.File("c.seg");
  WriteBytes(path, image);
  EXPECT_TRUE(RewriteHeaderIDs(path, 70000, 70000).Is(ErrCorrupt));
  EXPECT_EQ(ReadBytes(path), image);
}

}  // namespace
}  // namespace vorn::segment
