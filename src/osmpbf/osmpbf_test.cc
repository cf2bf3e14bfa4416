// Tests of the PBF reader over files built by the test encoder: frames and their limits,
// blobs, coordinates, dense and plain nodes, ways, list encodings and malformed input.
#include "osmpbf/osmpbf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <protozero/pbf_writer.hpp>

#include "testing/pbf/pbf.h"
#include "testing/testing.h"

namespace vorn::osmpbf {
namespace {

namespace pbf = vorn::testing::pbf;

using pbf::BlockBuilder;
using pbf::Frame;
using pbf::HeaderFrame;
using pbf::RawBlob;
using pbf::TNode;
using pbf::TWay;
using pbf::ZlibBlob;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies the texts, so the map does not depend on the reader's buffers. A repeated key would
// collapse into one entry here, so tests about duplicates also check Tags.size().
std::map<std::string, std::string> tagMap(std::span<const Tag> tags) {
  std::map<std::string, std::string> m;
  for (const Tag& t : tags) m[std::string(t.Key)] = std::string(t.Val);
  return m;
}

// The header frame comes first because the reader refuses an OSMData frame that no OSMHeader
// precedes.
std::string dataFile(const BlockBuilder& b) {
  return HeaderFrame() + Frame("OSMData", RawBlob(b.Encode()));
}

// The first data block of a stream, with the reader whose buffers its tags view.
struct Decoded {
  std::string data;
  StringSource src;
  Reader reader;
  Block block;
  Error err;
  // Members are initialized in declaration order, and each relies on the one before: src views
  // data and reader refers to src. Moving data into the member first matters, as a view of the
  // parameter would dangle.
  explicit Decoded(std::string d) : data(std::move(d)), src(data), reader(src) {}
};

// The result lives on the heap so that the addresses held by the source and the reader stay fixed
// when it is returned. A stream that ends early is turned into an error, so callers need only one
// check.
std::unique_ptr<Decoded> decodeFirst(std::string data, bool withWays = true) {
  auto d = std::make_unique<Decoded>(std::move(data));
  auto more = withWays ? d->reader.NextBlockFull(d->block) : d->reader.NextBlock(d->block);
  if (!more.has_value()) d->err = more.error();
  else if (!*more) d->err = Errorf("test: stream ended before a data block");
  return d;
}

// Declares the owner beside the reference, so the block and the buffers its tags view last until
// the enclosing scope ends. The variadic part passes the optional withWays flag. It expands to
// several statements and a fatal assertion, so it needs a braced scope in a function returning
// void.
#define DECODE_FIRST(var, ...)                 \
  auto var##_decoded = decodeFirst(__VA_ARGS__); \
  ASSERT_OK(var##_decoded->err);               \
  Block& var = var##_decoded->block

// The error text of reading the whole stream, "" when it ends cleanly.
std::string readAllError(std::string_view data) {
  // Reads with ways decoded, so a fault inside a way is reported too, and stops at the first
  // error.
  StringSource src(data);
  Reader r(src);
  Block b;
  for (;;) {
    auto more = r.NextBlockFull(b);
    if (!more.has_value()) return more.error().message();
    if (!*more) return "";
  }
}

TEST(ReaderFrames, EmptyStreamEndsCleanly) {
  StringSource src("");
  Reader r(src);
  Block b;
  ASSERT_OK_AND_ASSIGN(bool more, r.NextBlock(b));
  EXPECT_FALSE(more);
  EXPECT_EQ(r.BytesRead(), 0);
}

TEST(ReaderFrames, RefusalsOfFrameLimits) {
  std::string header = HeaderFrame();
  // The frame length is four bytes, big-endian: here 10, though the case using it supplies only
  // three header bytes. The explicit size keeps the zero bytes, which would otherwise end the
  // literal.
  std::string lenOnly = std::string("\0\0\0\x0a", 4);
  struct Case {
    std::string name, data, want;
  };
  // The limits are tested from both sides. A datasize of 64 MiB plus one is refused outright,
  // while exactly 64 MiB is accepted and fails later, because one body byte follows. In the last
  // case a single byte after a whole frame is an error, since only an end between frames is clean.
  std::vector<Case> cases = {
      {"two length bytes", std::string("\0\0", 2), "osmpbf: header length: unexpected EOF"},
      {"header length 0", std::string("\0\0\0\0", 4), "osmpbf: not an OSM PBF stream"},
      {"header length 65537", std::string("\0\x01\0\x01", 4), "osmpbf: not an OSM PBF stream"},
      {"short header", lenOnly + "abc", "osmpbf: blob header: unexpected EOF"},
      {"datasize 0", pbf::FrameOf(pbf::BlobHeader("OSMHeader", 0), ""),
       "osmpbf: not an OSM PBF stream"},
      {"datasize above 64 MiB", pbf::FrameOf(pbf::BlobHeader("OSMHeader", kMaxBlobSize + 1), ""),
       "osmpbf: not an OSM PBF stream"},
      {"datasize of exactly 64 MiB is read", pbf::FrameOf(pbf::BlobHeader("OSMHeader", kMaxBlobSize), "x"),
       "osmpbf: blob body: unexpected EOF"},
      {"short blob", pbf::FrameOf(pbf::BlobHeader("OSMHeader", 10), "abc"),
       "osmpbf: blob body: unexpected EOF"},
      {"data before header", Frame("OSMData", RawBlob(BlockBuilder().Encode())),
       "osmpbf: not an OSM PBF stream: data before OSMHeader"},
      {"second frame cut in its length", header + std::string(1, '\0'), "osmpbf: header length: unexpected EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(readAllError(c.data), c.want) << c.name;
}

TEST(ReaderFrames, DataBeforeHeaderWrapsNotPBF) {
  std::string data = Frame("OSMData", RawBlob(BlockBuilder().Encode()));
  StringSource src(data);
  Reader r(src);
  Block b;
  auto more = r.NextBlock(b);
  ASSERT_FALSE(more.has_value());
  // Is looks through the added context to the cause, so callers can recognize the error without
  // matching its text.
  EXPECT_TRUE(more.error().Is(ErrNotPBF));
}

TEST(ReaderFrames, HeaderOfExactly65536BytesIsAccepted) {
  std::string hb = pbf::BlobHeader("OSMHeader", RawBlob("").size());
  std::string pad;
  protozero::pbf_writer w(pad);
  // Field 2 (indexdata) is ignored; size it so that the whole header is 65536 bytes.
  size_t want = kMaxHeaderSize - hb.size();
  // A length above 16383 needs a three-byte varint, and field 2 has a one-byte key. The filler is
  // therefore four bytes shorter than the space left, which brings the header to exactly 65536.
  w.add_bytes(2, std::string(want - 4, 'p'));  // key byte + 3 length bytes
  hb += pad;
  ASSERT_EQ(hb.size(), kMaxHeaderSize);
  std::string data = pbf::FrameOf(hb, RawBlob(""));
  EXPECT_EQ(readAllError(data), "");
}

TEST(ReaderFrames, SourceErrorsAreWrapped) {
  // Fails on the first read, which is for a frame's length, so the message names that part ahead
  // of the source's own text.
  class Failing : public Source {
   public:
    Result<size_t> Read(char*, size_t) override { return Errorf("disk on fire"); }
  } src;
  Reader r(src);
  Block b;
  auto more = r.NextBlock(b);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "osmpbf: header length: disk on fire");
}

TEST(ReaderFrames, OtherBlobTypesAreSkippedOnlyWhenReadable) {
  BlockBuilder b;
  b.DenseGroup({{7, 10, 20, {}}});
  std::string block = Frame("OSMData", RawBlob(b.Encode()));
  std::string lzma;
  // Field 4 is the LZMA data of a Blob in the PBF format. The bytes need not be real LZMA, as the
  // blob is refused for its kind.
  protozero::pbf_writer(lzma).add_bytes(4, "xz-bytes");
  // The inflated text "whatever" is no valid block, so this passes only if the contents of an
  // unknown blob type are not parsed. The next check shows that its compression still has to be a
  // supported one.
  EXPECT_EQ(readAllError(HeaderFrame() + Frame("Other", ZlibBlob("whatever")) + block), "");
  EXPECT_EQ(readAllError(HeaderFrame() + Frame("Other", lzma) + block),
            "osmpbf: blob \"Other\" holds no raw or zlib data (unsupported compression)");
  EXPECT_EQ(readAllError(Frame("OSMHeader", lzma)),
            "osmpbf: blob \"OSMHeader\" holds no raw or zlib data (unsupported compression)");
}

TEST(ReaderFrames, BytesReadCountsWholeFrames) {
  BlockBuilder b;
  b.DenseGroup({{1, 0, 0, {}}});
  std::string header = HeaderFrame();
  std::string data = header + Frame("OSMData", ZlibBlob(b.Encode()));
  StringSource src(data);
  Reader r(src);
  Block blk;
  ASSERT_OK_AND_ASSIGN(bool more, r.NextBlock(blk));
  ASSERT_TRUE(more);
  // The first call consumes the header frame as well as the data frame. The count follows the
  // stored, compressed sizes, so it equals the file length and not the inflated length.
  EXPECT_EQ(r.BytesRead(), int64_t(data.size()));
  ASSERT_OK_AND_ASSIGN(more, r.NextBlock(blk));
  EXPECT_FALSE(more);
  EXPECT_EQ(r.BytesRead(), int64_t(data.size()));
}

TEST(ReaderBlobs, ZlibBlobsAndTheirRefusals) {
  BlockBuilder b;
  b.DenseGroup({{42, 100, 200, {{"name", "x"}}}});
  std::string block = b.Encode();
  DECODE_FIRST(got, HeaderFrame() + Frame("OSMData", ZlibBlob(block)));
  ASSERT_EQ(got.Nodes.size(), 1u);
  EXPECT_EQ(got.Nodes[0].ID, 42);
  EXPECT_EQ(tagMap(got.Nodes[0].Tags), (std::map<std::string, std::string>{{"name", "x"}}));

  // Writes the stated size apart from the stream, so that a case can make the two disagree.
  auto zblob = [](uint64_t rawSize, std::string z) {
    std::string out;
    protozero::pbf_writer w(out);
    w.add_uint64(2, rawSize);
    w.add_bytes(3, z);
    return out;
  };
  std::string z = pbf::Deflate(block);
  // Two neighbouring bytes in the middle are altered, leaving the zlib header intact so that the
  // failure falls in the body. What zlib reports depends on the data, hence the prefix match
  // below.
  std::string corrupt = z;
  corrupt[z.size() / 2] ^= 0x55;
  corrupt[z.size() / 2 + 1] ^= 0x55;
  struct Case {
    std::string name, blob, want;
  };
  // In the first case 0x7800 is 30720, which is not a multiple of 31 as a zlib header must be. A
  // single byte is shorter than the two-byte header, so it counts as a short read instead of a bad
  // header.
  std::vector<Case> cases = {
      {"bad zlib header", zblob(block.size(), std::string("\x78\x00garbage", 9)), "osmpbf: zlib: invalid header"},
      {"one zlib byte", zblob(block.size(), "\x78"), "osmpbf: zlib: unexpected EOF"},
      {"stated size beyond the stream", zblob(block.size() + 10, z), "osmpbf: zlib body: unexpected EOF"},
      {"cut stream", zblob(block.size(), z.substr(0, z.size() / 2)), "osmpbf: zlib body: unexpected EOF"},
      {"stated size above 64 MiB", zblob(kMaxBlobSize + 1, z), "osmpbf: not an OSM PBF stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAllError(HeaderFrame() + Frame("OSMData", c.blob)), c.want) << c.name;
  }
  EXPECT_THAT(readAllError(HeaderFrame() + Frame("OSMData", zblob(block.size(), corrupt))),
              HasSubstr("osmpbf: zlib body: "));
  // A stated size shorter than the stream reads that prefix; the rest is ignored.
  std::string shortBlock = BlockBuilder().Encode();
  std::string tail = shortBlock + std::string(50, '\x08');  // would be bad fields if read
  EXPECT_EQ(readAllError(HeaderFrame() + Frame("OSMData", zblob(shortBlock.size(), pbf::Deflate(tail)))), "");
}

TEST(ReaderBlocks, CoordinatesFollowGranularityAndOffsets) {
  struct Case {
    std::string name;
    int64_t granularity, latOffset;  // granularity -1: not written
    int64_t lat;
    double want;
  };
  // With the default of 100 nanodegrees per unit, 10 units give 1000 nanodegrees, or 1e-6 degrees.
  // In the last case -5000000000 + 100 * 10000000 = -4000000000 nanodegrees, which is -4 degrees.
  std::vector<Case> cases = {
      {"defaults: 10 units are one microdegree", -1, 0, 10, 1e-6},
      {"granularity 0 reads as 100", 0, 0, 10, 1e-6},
      {"granularity 1000", 1000, 0, 10, 1e-5},
      {"negative offset shifts down", -1, -5000000000, 0, -5.0},
      {"negative offset plus value", -1, -5000000000, 10000000, -4.0},
  };
  for (const Case& c : cases) {
    BlockBuilder b;
    if (c.granularity >= 0) b.Granularity(c.granularity);
    b.LatOffset(c.latOffset);
    // A longitude offset that differs from the latitude offsets would expose the two being
    // swapped. With value 0 it also shows that granularity does not scale the offset.
    b.LonOffset(7000);
    b.DenseGroup({{1, c.lat, 0, {}}});
    DECODE_FIRST(got, dataFile(b));
    ASSERT_EQ(got.Nodes.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(got.Nodes[0].Lat, c.want) << c.name;
    EXPECT_DOUBLE_EQ(got.Nodes[0].Lon, 7000e-9) << c.name;
  }
}

TEST(ReaderBlocks, NegativeOffsetIsATenByteVarint) {
  BlockBuilder b;
  b.LatOffset(-1000);
  b.DenseGroup({{1, 0, 0, {}}, {2, 10, 0, {}}});
  std::string block = b.Encode();
  // The offset field holds the two's-complement varint: key 19<<3 = 0x98 0x01, then ten bytes.
  EXPECT_NE(block.find(std::string("\x98\x01\x98\xf8\xff\xff\xff\xff\xff\xff\xff\x01", 12)), std::string::npos);
  DECODE_FIRST(got, HeaderFrame() + Frame("OSMData", RawBlob(block)));
  ASSERT_EQ(got.Nodes.size(), 2u);
  EXPECT_DOUBLE_EQ(got.Nodes[0].Lat, -1000e-9);
  // The second node has value 10, so its latitude is -1000 + 100 * 10 = 0 nanodegrees. An offset
  // wrongly read as zigzag would give another result.
  EXPECT_DOUBLE_EQ(got.Nodes[1].Lat, (1000.0 - 1000) * 1e-9);
}

TEST(ReaderBlocks, DenseKeysValsPerNode) {
  BlockBuilder b;
  uint32_t a = b.Str("a"), bb = b.Str("b"), c = b.Str("c"), d = b.Str("d");
  auto dense = [&](std::vector<uint32_t> kv) {
    // The columns hold deltas, so three ones decode to the ids 1, 2 and 3.
    std::vector<int64_t> ids{1, 1, 1}, zeros{0, 0, 0};
    std::string msg;
    protozero::pbf_writer w(msg);
    w.add_packed_sint64(1, ids.begin(), ids.end());
    w.add_packed_sint64(8, zeros.begin(), zeros.end());
    w.add_packed_sint64(9, zeros.begin(), zeros.end());
    // An empty list leaves field 10 out altogether, which is how a group without tags is tested
    // below.
    if (!kv.empty()) w.add_packed_uint32(10, kv.begin(), kv.end());
    std::string group;
    protozero::pbf_writer(group).add_message(2, msg);
    return group;
  };
  // Each variant starts from a copy of b made after the strings were added, so the indices taken
  // above hold in every copy.
  BlockBuilder withTags = b;
  // Node 1 takes the pair up to the first 0, node 2 meets a 0 at once and gets no tags, and node 3
  // takes the last pair. The end of the list closes that run without a 0.
  withTags.RawGroup(dense({a, bb, 0, 0, c, d}));
  DECODE_FIRST(got, dataFile(withTags));
  ASSERT_EQ(got.Nodes.size(), 3u);
  EXPECT_EQ(got.Nodes[0].ID, 1);
  EXPECT_EQ(got.Nodes[2].ID, 3);
  EXPECT_EQ(tagMap(got.Nodes[0].Tags), (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_TRUE(got.Nodes[1].Tags.empty());
  EXPECT_EQ(tagMap(got.Nodes[2].Tags), (std::map<std::string, std::string>{{"c", "d"}}));

  BlockBuilder noTags = b;
  noTags.RawGroup(dense({}));
  DECODE_FIRST(got2, dataFile(noTags));
  ASSERT_EQ(got2.Nodes.size(), 3u);
  for (const Node& n : got2.Nodes) EXPECT_TRUE(n.Tags.empty());

  struct Bad {
    std::vector<uint32_t> kv;
    std::string want;
  };
  // In the first case the key after the 0 has no value left to pair with. The other two put index
  // 99 in the value and in the key position. Dense nodes refuse such an index, whereas plain nodes
  // drop the pair.
  for (const Bad& bad : std::vector<Bad>{{{a, bb, 0, c}, "osmpbf: dangling key in keys_vals"},
                                         {{a, 99, 0}, "osmpbf: string index out of table"},
                                         {{99, a, 0}, "osmpbf: string index out of table"}}) {
    BlockBuilder bb2 = b;
    bb2.RawGroup(dense(bad.kv));
    EXPECT_EQ(readAllError(dataFile(bb2)), bad.want);
  }
}

TEST(ReaderBlocks, RepeatedKeysKeepTheLaterValue) {
  BlockBuilder b;
  // The repeat is not adjacent here, so the search has to cover the node's whole run of tags. The
  // plain node below takes the same rule through the other parser.
  b.DenseGroup({{1, 0, 0, {{"k", "first"}, {"j", "x"}, {"k", "second"}}}});
  b.NodeGroup({{2, 0, 0, {{"k", "first"}, {"k", "second"}}}});
  DECODE_FIRST(got, dataFile(b));
  ASSERT_EQ(got.Nodes.size(), 2u);
  EXPECT_EQ(tagMap(got.Nodes[0].Tags), (std::map<std::string, std::string>{{"j", "x"}, {"k", "second"}}));
  EXPECT_EQ(got.Nodes[0].Tags.size(), 2u);
  EXPECT_EQ(got.Nodes[1].Tags.size(), 1u);
  EXPECT_EQ(got.Nodes[1].Tags[0].Val, "second");
}

TEST(ReaderBlocks, PlainNodeTagsDropUnmatchedAndOutOfTablePairs) {
  BlockBuilder b;
  uint32_t k = b.Str("k"), v = b.Str("v"), lone = b.Str("lone");
  std::string node;
  protozero::pbf_writer w(node);
  w.add_sint64(1, -5);
  // Pairing stops at the shorter list, so "lone" has no partner and is ignored. Of the two pairs
  // left, the one with key index 77 is outside the table and is dropped without an error.
  std::vector<uint32_t> keys{k, 77, lone}, vals{v, v};
  w.add_packed_uint32(2, keys.begin(), keys.end());
  w.add_packed_uint32(3, vals.begin(), vals.end());
  w.add_sint64(8, -20);
  w.add_sint64(9, 30);
  std::string group;
  protozero::pbf_writer(group).add_message(1, node);
  b.RawGroup(group);
  DECODE_FIRST(got, dataFile(b));
  ASSERT_EQ(got.Nodes.size(), 1u);
  // A node id is zigzag-coded, so it can be negative. The coordinates use the default granularity:
  // -20 units are -2000 nanodegrees.
  EXPECT_EQ(got.Nodes[0].ID, -5);
  EXPECT_DOUBLE_EQ(got.Nodes[0].Lat, -20 * 100e-9);
  EXPECT_DOUBLE_EQ(got.Nodes[0].Lon, 30 * 100e-9);
  EXPECT_EQ(tagMap(got.Nodes[0].Tags), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(ReaderBlocks, WaysDecodeOnlyOnRequest) {
  BlockBuilder b;
  b.WayGroup({{9, {5, 6, 4}, {{"highway", "residential"}}}});
  std::string data = dataFile(b);
  // The block holds nothing but a way, so a nodes-only read succeeds with both lists empty;
  // skipped ways are not an error.
  DECODE_FIRST(nodesOnly, data, false);
  EXPECT_TRUE(nodesOnly.Nodes.empty());
  EXPECT_TRUE(nodesOnly.Ways.empty());
  DECODE_FIRST(full, data, true);
  ASSERT_EQ(full.Ways.size(), 1u);
  EXPECT_EQ(full.Ways[0].ID, 9);
  EXPECT_THAT(std::vector<int64_t>(full.Ways[0].Refs.begin(), full.Ways[0].Refs.end()), ElementsAre(5, 6, 4));
  EXPECT_EQ(tagMap(full.Ways[0].Tags), (std::map<std::string, std::string>{{"highway", "residential"}}));
}

TEST(ReaderBlocks, WayRefsAreDeltaCoded) {
  BlockBuilder b;
  std::string way;
  protozero::pbf_writer w(way);
  // A way's id is a plain varint, unlike a node's zigzag id, hence add_int64 and not add_sint64.
  w.add_int64(1, 3);
  // Running sums from 0: 5, then 5 + 1 = 6, then 6 - 2 = 4. The negative step shows that refs need
  // not ascend.
  std::vector<int64_t> deltas{5, 1, -2};
  w.add_packed_sint64(8, deltas.begin(), deltas.end());
  std::string group;
  protozero::pbf_writer(group).add_message(3, way);
  b.RawGroup(group);
  DECODE_FIRST(got, dataFile(b));
  ASSERT_EQ(got.Ways.size(), 1u);
  EXPECT_THAT(std::vector<int64_t>(got.Ways[0].Refs.begin(), got.Ways[0].Refs.end()), ElementsAre(5, 6, 4));
  EXPECT_TRUE(got.Ways[0].Tags.empty());
}

TEST(ReaderBlocks, UnpackedListsReadLikePacked) {
  BlockBuilder b;
  uint32_t k = b.Str("k"), v = b.Str("v");
  std::string dense;
  protozero::pbf_writer d(dense);
  // Every list element is written as a field of its own, so the parser has to append across
  // repeated fields. The deltas give ids 10 and 11, latitudes 100 and 50, and longitudes 7 and 14.
  for (int64_t x : {10, 1}) d.add_sint64(1, x);
  for (int64_t x : {100, -50}) d.add_sint64(8, x);
  for (int64_t x : {7, 7}) d.add_sint64(9, x);
  for (uint32_t x : {k, v, 0u, 0u}) d.add_uint32(10, x);
  std::string way;
  protozero::pbf_writer w(way);
  w.add_int64(1, 77);
  w.add_uint32(2, k);
  w.add_uint32(3, v);
  for (int64_t x : {10, 1}) w.add_sint64(8, x);
  std::string group;
  protozero::pbf_writer g(group);
  g.add_message(2, dense);
  g.add_message(3, way);
  b.RawGroup(group);
  DECODE_FIRST(got, dataFile(b));
  ASSERT_EQ(got.Nodes.size(), 2u);
  EXPECT_EQ(got.Nodes[0].ID, 10);
  EXPECT_EQ(got.Nodes[1].ID, 11);
  EXPECT_DOUBLE_EQ(got.Nodes[1].Lat, 50 * 100e-9);
  EXPECT_DOUBLE_EQ(got.Nodes[1].Lon, 14 * 100e-9);
  EXPECT_EQ(tagMap(got.Nodes[0].Tags), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(got.Nodes[1].Tags.empty());
  ASSERT_EQ(got.Ways.size(), 1u);
  EXPECT_THAT(std::vector<int64_t>(got.Ways[0].Refs.begin(), got.Ways[0].Refs.end()), ElementsAre(10, 11));
  EXPECT_EQ(tagMap(got.Ways[0].Tags), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(ReaderBlocks, GroupsKeepTheirOrderAndTheirOwnTags) {
  BlockBuilder b;
  // Nodes and ways keep their tags in one shared store, so alternating the groups checks that each
  // element gets its own run. Spans are bound after the last group, because growth of the store
  // could move the tags.
  b.NodeGroup({{1, 0, 0, {{"a", "1"}}}});
  b.WayGroup({{100, {1, 2}, {{"w", "x"}}}});
  b.DenseGroup({{2, 0, 0, {{"b", "2"}}}, {3, 0, 0, {}}});
  b.WayGroup({{101, {2}, {}}});
  DECODE_FIRST(got, dataFile(b));
  ASSERT_EQ(got.Nodes.size(), 3u);
  EXPECT_EQ(tagMap(got.Nodes[0].Tags), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(tagMap(got.Nodes[1].Tags), (std::map<std::string, std::string>{{"b", "2"}}));
  EXPECT_TRUE(got.Nodes[2].Tags.empty());
  ASSERT_EQ(got.Ways.size(), 2u);
  EXPECT_EQ(tagMap(got.Ways[0].Tags), (std::map<std::string, std::string>{{"w", "x"}}));
  EXPECT_TRUE(got.Ways[1].Tags.empty());
  EXPECT_THAT(std::vector<int64_t>(got.Ways[1].Refs.begin(), got.Ways[1].Refs.end()), ElementsAre(2));
}

TEST(ReaderBlocks, DenseColumnLengthsMustAgree) {
  BlockBuilder b;
  std::string dense;
  protozero::pbf_writer d(dense);
  // Ids and latitudes have two entries and longitudes one. The sizes are compared before any node
  // is built, since the loop over ids indexes all three columns.
  std::vector<int64_t> two{1, 1}, one{1};
  d.add_packed_sint64(1, two.begin(), two.end());
  d.add_packed_sint64(8, two.begin(), two.end());
  d.add_packed_sint64(9, one.begin(), one.end());
  std::string group;
  protozero::pbf_writer(group).add_message(2, dense);
  b.RawGroup(group);
  EXPECT_EQ(readAllError(dataFile(b)), "osmpbf: dense column lengths disagree");
}

// Builds a data file whose block holds, inside a Node message of the first group, the bytes
// of msg after a valid id field.
std::string fileWithNodeBytes(std::string_view msg) {
  std::string node;
  // The id comes first, so it has been read by the time the walker reaches the bytes under test.
  protozero::pbf_writer(node).add_sint64(1, 1);
  node += msg;
  std::string group;
  protozero::pbf_writer(group).add_message(1, node);
  BlockBuilder b;
  b.RawGroup(group);
  return dataFile(b);
}

TEST(ReaderBlocks, WalkerRefusals) {
  struct Case {
    std::string name, bytes, want;
  };
  // A key's low three bits are the wire type, so 0x0b is field 1 with type 3. Field 8 appears as
  // 0x40 (varint), 0x41 (fixed64), 0x42 (length-prefixed) and 0x45 (fixed32). Nine varint bytes
  // carry 63 bits, so a tenth may add only one bit and the value 2 overflows. Literals are split
  // after an escape because a following hex digit would join it.
  std::vector<Case> cases = {
      {"wire type 3", "\x0b", "osmpbf: unsupported wire type 3"},
      {"wire type 4", "\x0c", "osmpbf: unsupported wire type 4"},
      {"wire type 7", "\x0f", "osmpbf: unsupported wire type 7"},
      {"cut key", "\x80", "osmpbf: bad field key"},
      {"key of eleven bytes", std::string(10, '\xff') + "\x01", "osmpbf: bad field key"},
      {"cut varint", "\x40\x80", "osmpbf: bad varint"},
      {"varint whose tenth byte is 2", "\x40" + std::string(9, '\xff') + "\x02", "osmpbf: bad varint"},
      {"length past the end", "\x42\x05" "ab", "osmpbf: bad length"},
      {"short fixed64", "\x41" "1234567", "osmpbf: short fixed64"},
      {"short fixed32", "\x45" "123", "osmpbf: short fixed32"},
  };
  for (const Case& c : cases) EXPECT_EQ(readAllError(fileWithNodeBytes(c.bytes)), c.want) << c.name;
  // Fixed fields and field number 0 are walked past.
  DECODE_FIRST(got, fileWithNodeBytes(std::string("\x41" "12345678" "\x45" "1234" "\x00\x05", 16)));
  // The 16 bytes are a fixed64 field (1 + 8), a fixed32 field (1 + 4) and a varint with field
  // number 0 (2). The explicit size is needed for the zero byte.
  ASSERT_EQ(got.Nodes.size(), 1u);
  EXPECT_EQ(got.Nodes[0].ID, 1);
  // A wire type 3 at the block's top level fails the same way.
  EXPECT_EQ(readAllError(HeaderFrame() + Frame("OSMData", RawBlob("\x1b"))), "osmpbf: unsupported wire type 3");
}

TEST(ReaderBlocks, AFailedBlockLeavesEarlierBlocksAndReturnsNothing) {
  BlockBuilder good;
  good.DenseGroup({{1, 0, 0, {{"k", "v"}}}});
  // 0x12 0x02 opens a group of two bytes, and its first byte 0x0b has wire type 3. The frame and
  // the blob are valid, so the failure comes from the block parser, inside a group.
  std::string data = dataFile(good) + Frame("OSMData", RawBlob(std::string("\x12\x02\x0b\x00", 4)));
  StringSource src(data);
  Reader r(src);
  Block b;
  // The bad second block does not affect this call, as blocks are read one per call.
  ASSERT_OK_AND_ASSIGN(bool more, r.NextBlock(b));
  ASSERT_TRUE(more);
  EXPECT_EQ(b.Nodes.size(), 1u);
  Block second;
  auto res = r.NextBlock(second);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "osmpbf: unsupported wire type 3");
  EXPECT_TRUE(second.Nodes.empty());
}

TEST(ReaderFiles, ManyBlocksFromAFile) {
  vorn::testing::TempDir dir;
  std::string data = pbf::DenseFile(20000, 8000, 3, true);
  vorn::testing::WriteBytes(dir.File("x.pbf"), data);
  ASSERT_OK_AND_ASSIGN(auto src, FileSource::Open(dir.File("x.pbf")));
  EXPECT_EQ(src->Size(), int64_t(data.size()));
  // The reader holds a reference to the source, so src has to outlive it.
  Reader r(*src);
  Block b;
  int64_t nodes = 0, tagged = 0, lastID = 0, blocks = 0;
  for (;;) {
    ASSERT_OK_AND_ASSIGN(bool more, r.NextBlock(b));
    if (!more) break;
    blocks++;
    for (const Node& n : b.Nodes) {
      // lastID carries over from block to block, so a node lost or repeated at a block boundary
      // would show up here.
      EXPECT_EQ(n.ID, lastID + 1);
      lastID = n.ID;
      nodes++;
      if (!n.Tags.empty()) {
        tagged++;
        EXPECT_EQ(tagMap(n.Tags)["amenity"], "bench");
      }
      // The product is formed in integers before the one scaling by 1e-9, in the same order as the
      // decoder does it.
      EXPECT_DOUBLE_EQ(n.Lat, double(pbf::DenseLat(n.ID) * 100) * 1e-9);
      EXPECT_DOUBLE_EQ(n.Lon, double(pbf::DenseLon(n.ID) * 100) * 1e-9);
    }
  }
  // 20000 nodes at 8000 to a block make two full blocks and one of 4000.
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(nodes, 20000);
  // Integer division: 6666 nodes carry a tag.
  EXPECT_EQ(tagged, 20000 / 3);
  EXPECT_EQ(r.BytesRead(), int64_t(data.size()));
  EXPECT_FALSE(FileSource::Open(dir.File("missing.pbf")).has_value());
}

// Every one-byte change and every cut of a small valid file either reads or is refused; none
// may crash or read out of bounds (this runs under the sanitizers in CI).
TEST(ReaderFuzz, CorruptedFilesRefuseWithoutCrashing) {
  // The small block has dense nodes, a way and a plain node, all with tags, so the changes reach
  // each of the three parsers.
  BlockBuilder b;
  b.DenseGroup({{1, 10, 20, {{"name", "a"}}}, {2, 11, 21, {}}});
  b.WayGroup({{5, {1, 2}, {{"highway", "path"}}}});
  b.NodeGroup({{3, 1, 1, {{"x", "y"}}}});
  for (bool zlib : {false, true}) {
    std::string good = HeaderFrame() + Frame("OSMData", zlib ? ZlibBlob(b.Encode()) : RawBlob(b.Encode()));
    ASSERT_EQ(readAllError(good), "");
    int refused = 0;
    for (size_t i = 0; i < good.size(); i++) {
      // The masks flip the lowest bit, the top bit, which marks a continued varint, and all eight
      // bits.
      for (uint8_t flip : {0x01, 0x80, 0xff}) {
        std::string bad = good;
        bad[i] = char(uint8_t(bad[i]) ^ flip);
        refused += readAllError(bad).empty() ? 0 : 1;
      }
      // Not every cut can fail: at i = 0 the stream is empty, and a cut right after the header
      // frame ends at a frame boundary. Both read cleanly.
      refused += readAllError(good.substr(0, i)).empty() ? 0 : 1;
    }
    // Each byte gives four attempts, three changes and one cut, so more than a quarter have to be
    // refused. All of them cannot be demanded, because a changed letter in a tag still decodes.
    // The bound keeps the test from passing when nothing is detected.
    EXPECT_GT(refused, int(good.size()));
  }
}

}  // namespace
}  // namespace vorn::osmpbf
