// Segment and pack files byte for byte: small images assembled here from the file layouts
// (header, block bodies, block index, Bloom filters, value ranges, postings, directory, tail,
// checksums, older versions) compared with what the writers produce, and hand-made images of
// every accepted version read back. Zstandard frames are checked by their content, since any
// conforming frame is a valid block.
#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "base/hex.h"
#include "base/base.h"
#include "enc/enc.h"
#include "segment/segment.h"
#include "testing/store/store.h"

namespace vorn::segment {
namespace {

using record::KindBytes;
using record::KindF64;
using record::KindI64;
using record::KindString;
using vorn::testing::ReadBytes;
using vorn::testing::TempDir;
using vorn::testing::WriteBytes;

// Takes ints so that byte values above 127 can stand in a braced list without narrowing errors.
// The low eight bits are kept.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(char(c));
  return s;
}

// Unsigned varint: seven bits at a time, lowest first, with the high bit set on all bytes but the
// last. For example, 300 gives 0xac 0x02.
std::string Uv(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(char(v | 0x80));
    v >>= 7;
  }
  s.push_back(char(v));
  return s;
}
// Zig-zag puts the sign in the lowest bit, so small negative numbers stay short: -3 becomes 5, 10
// becomes 20, -15 becomes 29. The right shift spreads the sign over all 64 bits.
std::string Sv(int64_t v) { return Uv((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
// Little-endian whatever the host, as the bytes are taken out by shifts.
std::string U32(uint32_t v) { return B({int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)}); }
std::string U64(uint64_t v) { return U32(uint32_t(v)) + U32(uint32_t(v >> 32)); }
std::string Str(std::string_view s) { return Uv(s.size()) + std::string(s); }

// 64-bit FNV-1a written out here, so that expected filters and postings do not depend on the
// library's HashValue. The loop variable is unsigned, as bytes above 127 would otherwise be
// sign-extended before the XOR.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The filter of a block: least power of two >= 10 x distinct bits, within [256, 65536].
std::string Bloom(const std::set<std::string>& distinct) {
  // With 25 values the 250 bits wanted round up to 256, which is 32 bytes. With 26 values 260
  // round up to 512, which is 64 bytes.
  uint64_t bits = 1;
  while (bits < 10 * distinct.size()) bits <<= 1;
  bits = std::min<uint64_t>(std::max<uint64_t>(bits, 256), 65536);
  std::string f(bits / 8, '\0');
  for (const std::string& s : distinct) {
    // The step comes from the high bits of the same hash. Being odd, it has no factor in common
    // with the power-of-two size, so the six positions of one value are all different.
    uint64_t h1 = Fnv(s), h2 = (h1 >> 33) | 1;
    for (uint64_t i = 0; i < 6; i++) {
      uint64_t bit = (h1 + i * h2) % bits;
      // Bits are numbered from the lowest in each byte: bit 10 is mask 4 in byte 1.
      f[bit >> 3] = char(uint8_t(f[bit >> 3]) | (1u << (bit & 7)));
    }
  }
  return f;
}

std::string Unzstd(std::string_view frame) {
  // Room for 1 MiB, far more than the bodies built here need. A larger body would be reported as a
  // decompression error.
  std::string out(1 << 20, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // A failed frame yields an empty string, so the comparison after it fails as well.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A frame from another compressor setup than the writer's (level 1, no content size).
std::string Zstd(std::string_view src) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  // Without a size in the frame, a reader has to get the raw length from the index or directory
  // entry, which is what these images are meant to exercise.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(src.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), src.data(), src.size());
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

// Splits the blocks region of a written segment into its frames.
std::vector<std::string> Frames(std::string_view region) {
  // The frames lie back to back without padding, so each one's compressed size gives the start of
  // the next.
  std::vector<std::string> frames;
  while (!region.empty()) {
    size_t n = ZSTD_findFrameCompressedSize(region.data(), region.size());
    if (ZSTD_isError(n)) {
      // Stops at the first bytes that are not a frame, since the start of a following one could
      // not be found.
      ADD_FAILURE() << "not a frame: " << ZSTD_getErrorName(n);
      break;
    }
    frames.emplace_back(region.substr(0, n));
    region.remove_prefix(n);
  }
  return frames;
}

std::string WithCRC(const std::string& body) { return body + U32(Crc32c(body)); }

// Writes rows through the real writer and returns the image. A blockRows of 0 takes the writer's
// default size. The count returned by Seal must equal the bytes that reached the sink.
std::string Write(Meta meta, int blockRows, bool indexed, const std::vector<Row>& rows,
                  std::vector<Posting>* postings = nullptr) {
  StringSink sink;
  Writer w(sink, meta, blockRows);
  w.SetIndexed(indexed);
  for (const Row& r : rows) EXPECT_OK(w.Append(r));
  Result<uint64_t> n = w.Seal();
  EXPECT_OK(n);
  EXPECT_EQ(n.value_or(0), sink.bytes().size());
  // Copied out because the writer that holds the postings ends with this function.
  if (postings) postings->assign(w.Postings().begin(), w.Postings().end());
  return sink.bytes();
}

// The index entry fields of a version-7 or version-8 segment, in file order.
struct Entry {
  // The first and last entity name in the block.
  std::string first, last;
  int64_t minTS, maxTS;
  // Length of the body with its four CRC bytes, before compression. ExpectSegment fills it in, so
  // tests that use it pass 0.
  uint64_t rawLen;
  uint32_t count;
  // When false the two range fields are still written, so the entry layout does not vary.
  bool hasVal;
  // Integers stand as they are; floats stand as their F64OrderKey.
  int64_t minVal, maxVal;
  std::string bloom;
};

// The offset counts from the start of the segment, and length is the size of the stored,
// compressed frame.
std::string IndexEntry(const Entry& e, uint64_t offset, uint64_t length) {
  return Str(e.first) + Str(e.last) + Sv(e.minTS) + Sv(e.maxTS) + Uv(offset) + Uv(length) +
         Uv(e.rawLen) + Uv(e.count) + B({e.hasVal ? 1 : 0}) + Sv(e.minVal) + Sv(e.maxVal) +
         Str(e.bloom);
}

// Checks a written version-8 segment against its header, bodies and index entries: every
// frame holds exactly its body, and every byte outside the frames is as assembled here.
void ExpectSegment(const std::string& got, const std::string& header,
                   const std::vector<std::string>& bodies, std::vector<Entry> entries) {
  // The tail takes twelve bytes: index CRC, index length and closing magic, four each.
  ASSERT_GE(got.size(), header.size() + 12);
  ASSERT_EQ(HexBytes(got.substr(0, header.size())), HexBytes(header));
  // The index length is found from the end of the file, just before the closing magic.
  uint32_t idxLen = LoadU32(got.data() + got.size() - 8);
  // idxLen comes from the bytes under test. It is checked first because the subtraction below
  // would wrap around if it were too large.
  ASSERT_LE(size_t(idxLen) + 12 + header.size(), got.size());
  std::vector<std::string> frames =
      Frames(std::string_view(got).substr(header.size(), got.size() - 12 - idxLen - header.size()));
  ASSERT_EQ(frames.size(), bodies.size());
  std::string want = header;
  std::string index = Uv(bodies.size());
  for (size_t i = 0; i < bodies.size(); i++) {
    // The decompressed content is compared, not the frame, so another level or library release of
    // Zstandard does not break the test.
    EXPECT_EQ(HexBytes(Unzstd(frames[i])), HexBytes(WithCRC(bodies[i]))) << "block " << i;
    entries[i].rawLen = bodies[i].size() + 4;
    // The expected image so far ends where this block begins, so its size is the offset. The
    // frame's own length is taken from the output under test.
    index += IndexEntry(entries[i], want.size(), frames[i].size());
    want += frames[i];
  }
  // This CRC covers header and index but not the blocks, which carry their own inside the frames.
  want += index + U32(Crc32c(header + index)) + U32(uint32_t(index.size())) + "VOSG";
  EXPECT_EQ(HexBytes(got), HexBytes(want));
}

template <class T>
bool IsCorrupt(const Result<T>& r) {
  return !r.has_value() && r.error().Is(ErrCorrupt);
}
bool IsCorrupt(const Error& err) { return err.Is(ErrCorrupt); }

Row R(std::string e, int64_t ts, Value v) { return Row{std::move(e), ts, std::move(v)}; }

TEST(SegmentGolden, KeysAndHashes) {
  // The empty string hashes to the starting value of FNV-1a, as no step is taken.
  EXPECT_EQ(HashValue(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(HashValue("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(HashValue("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(F64OrderKey(0.0), 0);
  // The key of a negative float is its bits with all but the sign flipped, read as signed. For
  // -0.0 that is all ones, or -1, just below the 0 of +0.0.
  EXPECT_EQ(F64OrderKey(-0.0), -1);
  EXPECT_EQ(F64OrderKey(1.0), INT64_C(0x3ff0000000000000));
  EXPECT_EQ(F64OrderKey(-1.0), int64_t(0xbff0000000000000ull ^ 0x7fffffffffffffffull));
  // A positive NaN has larger bits than infinity, so it sorts above it.
  EXPECT_GT(F64OrderKey(std::nan("")), F64OrderKey(INFINITY));
  EXPECT_LT(F64OrderKey(-INFINITY), F64OrderKey(-1e308));
  // Flipping the bits turns the order of negative magnitudes round, which puts -1.5 below -1.0 as
  // it should be.
  EXPECT_LT(F64OrderKey(-1.5), F64OrderKey(-1.0));
}

TEST(SegmentGolden, IntSegmentByteForByte) {
  std::string got = Write(Meta{300, 5, KindI64}, 2, false,
                          {R("a", 10, Value::OfI64(7)), R("a", 20, Value::OfI64(-3)),
                           R("b", 15, Value::OfI64(100))});
  // After the magic: version 8, table 300 as the varint ac 02, channel 5 and kind 2 for integers.
  std::string header = "VOSG" + B({8, 0xac, 0x02, 0x05, 0x02});
  // Row count 2, then three sections, each after its length. Entities: one name, "a", with index 0
  // for a run of 2. Timestamps: 10 and a step of 10, both zig-zagged to 0x14. Values: 7 becomes
  // 0x0e, and the step of -10 to -3 becomes 0x13.
  std::string body0 = B({0x02, 0x07, 0, 2, 1, 1, 'a', 0, 2, 0x03, 2, 0x14, 0x14, 0x03, 2, 0x0e, 0x13});
  // The third row starts a new block, where values begin afresh: 15 becomes 0x1e, and 100 becomes
  // 200, which needs the two bytes c8 01.
  std::string body1 = B({0x01, 0x07, 0, 1, 1, 1, 'b', 0, 1, 0x02, 1, 0x1e, 0x03, 1, 0xc8, 0x01});
  // Ranges are the true extremes and not the first and last value: block 0 holds 7 then -3, and
  // its range is -3 to 7.
  ExpectSegment(got, header, {body0, body1},
                {{"a", "a", 10, 20, 0, 2, true, -3, 7, ""}, {"b", "b", 15, 15, 0, 1, true, 100, 100, ""}});
}

TEST(SegmentGolden, FloatRangesAreOrderKeysOfTheFirstExtremes) {
  const double nan = std::nan("");
  std::vector<double> vals = {-1.5, 2.0, nan, nan, nan, nan, 0.0, -0.0, -0.0, 0.0};
  std::vector<Row> rows;
  for (size_t i = 0; i < vals.size(); i++) rows.push_back(R("e", int64_t(i), Value::OfF64(vals[i])));
  // Blocks of two: [-1.5 2], [NaN NaN] twice, [+0 -0], [-0 +0]. The first is decimal (one
  // place: -15, then +35, zig-zagged 29 and 70); the others keep the XOR column after mode 0.
  std::string got = Write(Meta{1, 2, KindF64}, 2, false, rows);
  std::vector<std::string> bodies;
  std::vector<Entry> entries;
  for (size_t b = 0; b < 5; b++) {
    // Mode 1 is followed by the count 2, one decimal place and the two numbers. Mode 0 is followed
    // by a plain XOR column, which EncodeF64 appends after the mode byte.
    std::string floats = b == 0 ? B({1, 2, 1, 29, 70}) : B({0});
    if (b > 0) enc::EncodeF64(std::span<const double>(&vals[2 * b], 2), floats);
    // The count, the first timestamp and a step of 1.
    std::string ts = B({2}) + Sv(int64_t(2 * b)) + Sv(1);
    bodies.push_back(B({2, 7, 0, 2, 1, 1, 'e', 0, 2}) + Uv(ts.size()) + ts + Uv(floats.size()) + floats);
    // No range at first. That stays right for the two NaN blocks; the other three are corrected
    // below.
    entries.push_back({"e", "e", int64_t(2 * b), int64_t(2 * b + 1), 0, 2, false, 0, 0, ""});
  }
  entries[0].hasVal = true;
  entries[0].minVal = F64OrderKey(-1.5);
  entries[0].maxVal = F64OrderKey(2.0);
  // The two zeros compare equal, so the second replaces neither end, although their keys differ.
  // The zero that comes first therefore sets both.
  entries[3] = {"e", "e", 6, 7, 0, 2, true, 0, 0, ""};     // +0.0 first: key 0 for both ends
  entries[4] = {"e", "e", 8, 9, 0, 2, true, -1, -1, ""};   // -0.0 first: key -1 for both ends
  ExpectSegment(got, "VOSG" + B({8, 1, 2, 0}), bodies, entries);

  // Only-NaN blocks are never passed over by range pruning.
  Result<std::unique_ptr<Reader>> r = Reader::FromView(got);
  ASSERT_OK(r);
  int64_t skipped = 0;
  int calls = 0;
  // Lies above all values in the three blocks that have a range.
  std::vector<I64Range> far = {{F64OrderKey(100.0), F64OrderKey(200.0)}};
  ASSERT_OK((*r)->ScanPruned("e", 0, 100, far, &skipped, [&](int64_t, const Value&) {
                    calls++;
                    return Error();
                  }));
  // Blocks are counted here, not rows: three have ranges that miss. The two NaN blocks have none,
  // so their four rows are handed to the callback.
  EXPECT_EQ(skipped, 3);
  EXPECT_EQ(calls, 4);
}

TEST(SegmentGolden, TextBlocksCarryFiltersAndPostings) {
  std::vector<Posting> postings;
  // Five rows at four to a block leave the last one alone in block 1.
  std::string got = Write(Meta{2, 64, KindString}, 4, true,
                          {R("e1", 1, Value::OfString("x")), R("e1", 2, Value::OfString("y")),
                           R("e2", 3, Value::OfString("x")), R("e2", 4, Value::OfString("x")),
                           R("e3", 5, Value::OfString("z"))},
                          &postings);
  // The entity and value sections share one form: row count, number of distinct texts, the texts,
  // then pairs of index and run length. The values x, y, x, x become the runs 0 1, 1 1, 0 2.
  // Timestamps 1 to 4 store the first value, the first step and then changes of step, which are
  // zero.
  std::string body0 = B({4, 13, 0, 4, 2, 2, 'e', '1', 2, 'e', '2', 0, 2, 1, 2}) +
                      B({5, 4, 2, 2, 0, 0}) + B({13, 0, 4, 2, 1, 'x', 1, 'y', 0, 1, 1, 1, 0, 2});
  std::string body1 = B({1, 8, 0, 1, 1, 2, 'e', '3', 0, 1}) + B({2, 1, 10}) + B({7, 0, 1, 1, 1, 'z', 0, 1});
  // Text blocks have no value range and carry a Bloom filter of their distinct values instead.
  ExpectSegment(got, "VOSG" + B({8, 2, 64, 1}), {body0, body1},
                {{"e1", "e2", 1, 4, 0, 4, false, 0, 0, Bloom({"x", "y"})},
                 {"e3", "e3", 5, 5, 0, 1, false, 0, 0, Bloom({"z"})}});
  // A value gets one posting per block however often it occurs: x stands three times in block 0.
  // The set leaves the writer's order open, and the size check catches duplicates that the set
  // would swallow.
  std::set<std::pair<uint64_t, uint32_t>> gotPostings, want = {{Fnv("x"), 0}, {Fnv("y"), 0}, {Fnv("z"), 1}};
  for (const Posting& p : postings) gotPostings.insert({p.Hash, p.Block});
  EXPECT_EQ(postings.size(), 3u);
  EXPECT_EQ(gotPostings, want);

  // Filter sizes at the sizing boundaries, bit for bit, for both text kinds.
  for (auto [distinct, bytes] : std::vector<std::pair<int, size_t>>{
           {1, 32}, {25, 32}, {26, 64}, {3276, 4096}, {3277, 8192}, {4000, 8192}}) {
    // At ten bits a value, 3,276 values need 32,760 bits and fit in 32,768, or 4,096 bytes. One
    // more needs 32,770, which doubles the filter to 8,192 bytes.
    std::vector<Row> rows;
    std::set<std::string> values;
    for (int i = 0; i < distinct; i++) {
      values.insert("v" + std::to_string(i));
      rows.push_back(R("e", i, Value::OfBytes("v" + std::to_string(i))));
    }
    // Block size 0 means the default, which is large enough to hold even 4,000 rows in one block.
    std::string img = Write(Meta{1, 1, KindBytes}, 0, false, rows);
    Result<std::unique_ptr<Reader>> r = Reader::FromView(img);
    ASSERT_OK(r);
    ASSERT_EQ((*r)->NumBlocks(), 1u);
    EXPECT_EQ((*r)->BlockBloom(0).size(), bytes) << distinct;
    EXPECT_TRUE((*r)->BlockBloom(0) == Bloom(values)) << distinct;
  }
}

// A hand-made segment of any accepted version.
struct HandBlock {
  // rawLen is not read from here; HandSegment works it out from the body.
  Entry e;
  std::string body;  // without the block CRC
};

// Lays out a segment as the given version does: block CRCs from 2, value ranges from 5, Bloom
// filters from 6, and compression with a raw length from 7. rawLenDelta falsifies the declared raw
// length. The two flags force the index CRC of one version onto another.
std::string HandSegment(uint8_t ver, Meta meta, const std::vector<HandBlock>& blocks,
                        int64_t rawLenDelta = 0, bool crcV3Style = false, bool crcV4Style = false) {
  std::string header = "VOSG" + B({ver}) + Uv(meta.Table) + Uv(meta.Channel) + B({int(meta.Kind)});
  std::string img = header;
  std::string index = Uv(blocks.size());
  for (const HandBlock& b : blocks) {
    std::string stored = ver >= 2 ? WithCRC(b.body) : b.body;
    // Taken before compression and with the block CRC included. A negative delta works through
    // unsigned wrap-around.
    uint64_t rawLen = stored.size() + uint64_t(rawLenDelta);
    if (ver >= 7) stored = Zstd(stored);
    // img has not taken this block yet, so its size is the block's offset.
    index += Str(b.e.first) + Str(b.e.last) + Sv(b.e.minTS) + Sv(b.e.maxTS) + Uv(img.size()) +
             Uv(stored.size());
    if (ver >= 7) index += Uv(rawLen);
    index += Uv(b.e.count);
    if (ver >= 5) index += B({b.e.hasVal ? 1 : 0}) + Sv(b.e.minVal) + Sv(b.e.maxVal);
    if (ver >= 6) index += Str(b.e.bloom);
    img += stored;
  }
  img += index;
  // Version 3 covers the index alone, version 4 and later the header too, and versions 1 and 2
  // have no index CRC. A flag switches off the style the version would normally use.
  bool v3 = crcV3Style || (ver == 3 && !crcV4Style);
  bool v4 = crcV4Style || (ver >= 4 && !crcV3Style);
  if (v3) img += U32(Crc32c(index));
  else if (v4) img += U32(Crc32c(header + index));
  // The index length leaves out the CRC that follows the index.
  return img + U32(uint32_t(index.size())) + "VOSG";
}

// Two int blocks: e1 {ts 1: 10, ts 2: 20} and e2 {ts 3: 30}.
std::vector<HandBlock> IntBlocks() {
  // Values and timestamps are zig-zagged, with steps after the first: 10 and 20 are stored as 20
  // and 20, timestamps 1 and 2 as 2 and 2. The value ranges are given for all versions, but
  // HandSegment writes them from version 5 on.
  return {
      {{"e1", "e1", 1, 2, 0, 2, true, 10, 20, ""},
       B({2, 8, 0, 2, 1, 2, 'e', '1', 0, 2, 3, 2, 2, 2, 3, 2, 20, 20})},
      {{"e2", "e2", 3, 3, 0, 1, true, 30, 30, ""}, B({1, 8, 0, 1, 1, 2, 'e', '2', 0, 1, 2, 1, 6, 2, 1, 60})},
  };
}

std::vector<Row> AllRows(const Reader& r) {
  // Rows are copied because the callback just borrows them. Returning an empty error lets the scan
  // go on.
  std::vector<Row> rows;
  Error err = r.ScanAll([&](const Row& row) {
    rows.push_back(row);
    return Error();
  });
  EXPECT_OK(err);
  return rows;
}

TEST(SegmentGolden, EveryVersionReadsHandMadeImages) {
  const std::vector<Row> want = {R("e1", 1, Value::OfI64(10)), R("e1", 2, Value::OfI64(20)),
                                 R("e2", 3, Value::OfI64(30))};
  // Far from the values 10 to 30, so a reader that knows the ranges can rule out both blocks.
  const std::vector<I64Range> miss = {{100, 200}};
  for (uint8_t ver = 1; ver <= 8; ver++) {
    SCOPED_TRACE(int(ver));
    std::string img = HandSegment(ver, Meta{7, 9, KindI64}, IntBlocks());
    Result<std::unique_ptr<Reader>> r = Reader::FromView(img);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->Meta(), (Meta{7, 9, KindI64}));
    EXPECT_EQ(AllRows(**r), want);
    // Value ranges exist from version 5 on; older blocks are never range-pruned.
    EXPECT_EQ((*r)->OverlapsRanges(miss), ver < 5);
    int64_t skipped = 0;
    int calls = 0;
    // The range 20 to 30 touches both blocks, as its ends are inclusive, so none is skipped. The
    // value 10 shares a block with 20 and must be dropped row by row, which leaves two calls.
    ASSERT_OK((*r)->ScanRanges(std::vector<I64Range>{{20, 30}}, &skipped, [&](std::string_view, const Value& v) {
                      EXPECT_TRUE(v.I64 == 20 || v.I64 == 30);
                      calls++;
                      return Error();
                    }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(skipped, 0);
  }
  // The index CRC of version 3 covers the index only; from version 4 the header too.
  EXPECT_TRUE(IsCorrupt(Reader::FromView(HandSegment(3, Meta{7, 9, KindI64}, IntBlocks(), 0, false, true))));
  EXPECT_TRUE(IsCorrupt(Reader::FromView(HandSegment(4, Meta{7, 9, KindI64}, IntBlocks(), 0, true, false))));
  // Versions 1 and 2 have no tail CRC: a changed table id still parses there.
  std::string v2 = HandSegment(2, Meta{7, 9, KindI64}, IntBlocks());
  // Byte 5 is the table id, after four magic bytes and the version. Both 7 and 8 take one byte, so
  // nothing after it moves.
  v2[5] = 8;
  ASSERT_OK(Reader::FromView(v2));
  std::string v4 = HandSegment(4, Meta{7, 9, KindI64}, IntBlocks());
  v4[5] = 8;
  // The same edit is caught here, as the CRC covers the header.
  EXPECT_TRUE(IsCorrupt(Reader::FromView(v4)));
}

// Float value columns: plain XOR columns up to version 7, a mode byte first from version 8.
TEST(SegmentGolden, FloatColumnsByVersion) {
  std::string xorCol;
  // Neither value suits a short decimal form: 0.1 + 0.2 needs 17 digits, and -0.0 would lose its
  // sign as an integer.
  enc::EncodeF64(std::vector<double>{0.1 + 0.2, -0.0}, xorCol);
  const std::string ts = B({2, 2, 2});  // 1, 2
  // Two rows of entity e, with the value column put in as given. Section lengths are computed, so
  // an odd column does not upset the layout around it.
  auto body = [&](const std::string& vals) {
    return B({2, 7, 0, 2, 1, 1, 'e', 0, 2}) + Uv(ts.size()) + ts + Uv(vals.size()) + vals;
  };
  auto block = [&](const std::string& vals) {
    return HandBlock{{"e", "e", 1, 2, 0, 2, false, 0, 0, ""}, body(vals)};
  };
  const std::vector<Row> xorRows = {R("e", 1, Value::OfF64(0.1 + 0.2)), R("e", 2, Value::OfF64(-0.0))};
  const std::vector<Row> decRows = {R("e", 1, Value::OfF64(-1.5)), R("e", 2, Value::OfF64(2.0))};
  struct Case {
    uint8_t ver;
    std::string vals;
    std::vector<Row> want;
  };
  // The first two cases hold the same XOR column and must give the same rows, without and with the
  // mode byte. The third is -1.5 and 2.0 as tenths: -15, then a step of 35.
  for (const Case& c : std::vector<Case>{{7, xorCol, xorRows},
                                         {8, B({0}) + xorCol, xorRows},
                                         {8, B({1, 2, 1, 29, 70}), decRows}}) {
    SCOPED_TRACE(int(c.ver));
    std::string img = HandSegment(c.ver, Meta{1, 1, KindF64}, {block(c.vals)});
    Result<std::unique_ptr<Reader>> r = Reader::FromView(img);
    ASSERT_OK(r);
    std::vector<Row> rows = AllRows(**r);
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t i = 0; i < rows.size(); i++) {
      // Bits are compared because 0.0 == -0.0, so an ordinary comparison would miss a lost sign.
      EXPECT_EQ(std::bit_cast<uint64_t>(rows[i].Val.F64), std::bit_cast<uint64_t>(c.want[i].Val.F64)) << i;
    }
  }
  // A version-7 reader of a mode byte, or a version-8 column of an unknown mode, fails.
  DecodedBlock blk;
  const std::string v7 = HandSegment(7, Meta{1, 1, KindF64}, {block(B({1, 2, 1, 29, 70}))});
  auto r7 = Reader::FromView(v7);
  // Opening succeeds because the checksums match this content. The value column is judged when the
  // block is decoded.
  ASSERT_OK(r7);
  EXPECT_FALSE((*r7)->Block(0, blk).ok());
  const std::string mode2 = HandSegment(8, Meta{1, 1, KindF64}, {block(B({2, 2, 1, 29, 70}))});
  auto r8 = Reader::FromView(mode2);
  ASSERT_OK(r8);
  EXPECT_EQ((*r8)->Block(0, blk).message(), "enc: unknown float mode 2");
  // A mode-byte column that declares more values than the block has rows.
  const std::string over = HandSegment(8, Meta{1, 1, KindF64}, {block(B({1, 3, 1, 29, 70, 0}))});
  auto r8b = Reader::FromView(over);
  ASSERT_OK(r8b);
  // The column announces three values while the block header says two rows.
  EXPECT_TRUE(IsCorrupt((*r8b)->Block(0, blk)));
}

TEST(SegmentGolden, TextFiltersFromVersionSixAndBlockChecks) {
  std::vector<HandBlock> blocks = {
      {{"e", "e", 1, 1, 0, 1, false, 0, 0, Bloom({"hello"})},
       B({1, 7, 0, 1, 1, 1, 'e', 0, 1, 2, 1, 2, 11, 0, 1, 1, 5, 'h', 'e', 'l', 'l', 'o', 0, 1})},
  };
  for (uint8_t ver : {5, 6, 7, 8}) {
    SCOPED_TRACE(int(ver));
    std::string img = HandSegment(ver, Meta{1, 1, KindString}, blocks);
    Result<std::unique_ptr<Reader>> r = Reader::FromView(img);
    ASSERT_OK(r) << int(ver);
    EXPECT_TRUE((*r)->AnyBlockMayContainStr("hello"));
    // Without a filter, as in version 5, a reader cannot rule a value out and has to answer that
    // it may be there.
    EXPECT_EQ((*r)->AnyBlockMayContainStr("absent-value"), ver < 6) << int(ver);
    std::vector<Row> rows = AllRows(**r);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], R("e", 1, Value::OfString("hello")));
  }
  // A declared raw length one off either way, or a changed body byte (block CRC).
  for (int64_t delta : {-1, 1}) {
    std::string img = HandSegment(7, Meta{1, 1, KindI64}, IntBlocks(), delta);
    Result<std::unique_ptr<Reader>> r = Reader::FromView(img);
    // The index CRC was computed over the wrong length, so the image opens. The mismatch comes to
    // light when the block is decompressed.
    ASSERT_OK(r);
    DecodedBlock blk;
    EXPECT_TRUE(IsCorrupt((*r)->Block(0, blk))) << delta;
  }
  std::vector<HandBlock> bad = IntBlocks();
  // Version 6 stores bodies uncompressed, so the changed byte lands in the body itself and not in
  // a Zstandard frame.
  std::string img = HandSegment(6, Meta{1, 1, KindI64}, bad);
  img[8 + 5] ^= 1;  // inside block 0's stored body (the header is 8 bytes)
  Result<std::unique_ptr<Reader>> r = Reader::FromView(img);
  ASSERT_OK(r);
  DecodedBlock blk;
  EXPECT_TRUE(IsCorrupt((*r)->Block(0, blk)));
  // Block checksums are separate, so damage to block 0 leaves block 1 readable.
  EXPECT_OK((*r)->Block(1, blk));
  // A raw length above 1 GiB is refused at parse.
  EXPECT_TRUE(IsCorrupt(Reader::FromView(HandSegment(7, Meta{1, 1, KindI64}, IntBlocks(), int64_t(1) << 30))));
}

TEST(SegmentGolden, ShortFilesAndVersionBytes) {
  TempDir dir;
  std::string img = HandSegment(7, Meta{1, 1, KindI64}, IntBlocks());
  std::string path = dir.File("seg");
  WriteBytes(path, img);
  ASSERT_OK(Reader::Open(path));
  // The nearest values outside the accepted versions 1 to 8.
  for (uint8_t ver : {0, 9}) {
    std::string v = img;
    v[4] = char(ver);
    WriteBytes(path, v);
    EXPECT_TRUE(IsCorrupt(Reader::Open(path))) << int(ver);
  }
  // Thirteen bytes, one below the smallest segment size. The length is passed explicitly because
  // the text contains a zero byte.
  WriteBytes(path, std::string("VOSG\x07\x01\x01\x02\0VOSG", 13));
  EXPECT_TRUE(IsCorrupt(Reader::Open(path)));
  // The smallest image: no blocks, an empty index of one count byte and no CRC (version 1).
  std::string tiny = "VOSG" + B({1, 0, 0, 0, 0}) + U32(1) + "VOSG";
  Result<std::unique_ptr<Reader>> r = Reader::FromView(tiny);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->NumBlocks(), 0u);
  EXPECT_FALSE((*r)->AnyBlockMayContainStr("x"));
  // No ranges means no condition, which even a segment without blocks meets. With a range given
  // there is no block that could match it.
  EXPECT_TRUE((*r)->OverlapsRanges({}));
  EXPECT_FALSE((*r)->OverlapsRanges(std::vector<I64Range>{{0, 1}}));
}

// A hand-made pack of any accepted version.
struct HandEntry {
  uint32_t channel;
  Kind kind;
  // The bytes as they lie in the pack: a plain segment image or a Zstandard frame of one.
  std::string stored;
  // Length of the image after decompression, written to the directory from version 4 on.
  uint64_t rawLen;
  // 0 for a plain image, 1 for a frame. Written from version 5 on.
  uint64_t enc;
};

// Lays out a pack as the given version does. Order in the file: header, segments, records (from
// version 6), entity list, postings (from version 3), directory, tail. The CRC is computed over
// whatever was passed in, so a false entry has to be caught by a check of its own.
std::string HandPack(uint8_t ver, uint32_t table, const std::vector<HandEntry>& entries,
                     const std::vector<std::string>& entities,
                     const std::map<uint32_t, std::vector<Posting>>& postings,
                     std::vector<uint64_t> offsetOverride = {}, const std::string& records = "") {
  std::string header = "VOPK" + B({ver}) + Uv(table);
  std::string img = header;
  std::string dir = Uv(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const HandEntry& e = entries[i];
    // An override changes just what the directory says; the bytes stay where they are. Entries
    // past the end of the list keep their true offset.
    uint64_t offset = i < offsetOverride.size() ? offsetOverride[i] : img.size();
    dir += Uv(e.channel) + B({int(e.kind)}) + Uv(offset) + Uv(e.stored.size());
    if (ver >= 4) dir += Uv(e.rawLen);
    if (ver >= 5) dir += Uv(e.enc);
    img += e.stored;
  }
  std::string ents = Uv(entities.size());
  for (const std::string& e : entities) ents += Str(e);
  std::string post;
  if (ver >= 3) {
    post = Uv(postings.size());
    for (const auto& [ch, list] : postings) {
      post += Uv(ch) + Uv(list.size());
      // The hash takes eight fixed bytes and the block number is a varint.
      for (const Posting& p : list) post += U64(p.Hash) + Uv(p.Block);
    }
  }
  // Empty records take no bytes at all, not even a CRC.
  const std::string recs = records.empty() ? "" : records + U32(Crc32c(records));
  if (ver >= 6) img += recs;
  // The footer CRC leaves out the segments and the records, which have their own checks, and also
  // the lengths that follow it.
  img += ents + post + dir + U32(Crc32c(header + ents + post + dir)) + U32(uint32_t(ents.size()));
  if (ver >= 3) img += U32(uint32_t(post.size()));
  // From version 6 the records length stands twelve bytes before the end of the file, ahead of the
  // directory length and the magic. The fault cases below patch it there.
  if (ver >= 6) img += U32(uint32_t(recs.size()));
  return img + U32(uint32_t(dir.size())) + "VOPK";
}

TEST(PackGolden, WriterOutputByteForByte) {
  TempDir dir;
  std::string path = dir.File("pack.seg");
  Result<std::unique_ptr<PackWriter>> pw = NewPackWriter(path, 9);
  ASSERT_OK(pw);
  std::vector<Row> text = {R("e1", 1, Value::OfString("x")), R("e1", 2, Value::OfString("y")),
                           R("e2", 3, Value::OfString("x"))};
  std::vector<Row> ints = {R("e0", 5, Value::OfI64(7)), R("e2", 6, Value::OfI64(8))};
  // Channel 3 is written before channel 1 to show that the directory keeps the order of writing.
  Result<Writer*> w = (*pw)->Channel(3, KindString, 2, true);
  ASSERT_OK(w);
  for (const Row& r : text) {
    (*pw)->NoteEntity(r.Entity);
    ASSERT_OK((*w)->Append(r));
  }
  ASSERT_OK((*pw)->EndChannel());
  ASSERT_OK((*pw)->Channel(8, KindF64, 0, false));  // no rows: no entry
  ASSERT_OK((*pw)->EndChannel());
  // Indexing is asked for on an integer channel too, but it gets no postings, as checked at the
  // end.
  w = (*pw)->Channel(1, KindI64, 0, true);
  ASSERT_OK(w);
  for (const Row& r : ints) {
    (*pw)->NoteEntity(r.Entity);
    ASSERT_OK((*w)->Append(r));
  }
  ASSERT_OK((*pw)->EndChannel());
  EXPECT_EQ((*pw)->Channels(), 2u);
  ASSERT_OK((*pw)->Close());
  // The temporary file must be gone once Close has succeeded.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The segments are the images a stand-alone writer makes (checked byte for byte above).
  std::string seg3 = Write(Meta{9, 3, KindString}, 2, true, text);
  std::string seg1 = Write(Meta{9, 1, KindI64}, 0, true, ints);
  std::string header = "VOPK" + B({6, 9});
  // Names are sorted and kept once: e0 is noted last but comes first, and e2 was noted by both
  // channels.
  std::string ents = B({3, 2, 'e', '0', 2, 'e', '1', 2, 'e', '2'});
  // Postings are stored by hash and then by block. Two rows to a block put x and y in block 0 and
  // the second x in block 1.
  std::vector<std::pair<uint64_t, uint32_t>> list = {{Fnv("x"), 0}, {Fnv("y"), 0}, {Fnv("x"), 1}};
  std::sort(list.begin(), list.end());
  std::string post = B({1, 3, 3});
  for (auto [h, b] : list) post += U64(h) + Uv(b);
  // The first segment starts at 6, after the magic, the version and a one-byte table id. Stored
  // and raw length are equal and the last byte is 0, as the writer stores these segments plain.
  std::string directory = B({2}) + Uv(3) + B({1}) + Uv(6) + Uv(seg3.size()) + Uv(seg3.size()) + B({0}) +
                          Uv(1) + B({2}) + Uv(6 + seg3.size()) + Uv(seg1.size()) + Uv(seg1.size()) + B({0});
  // The zero in the tail is the records length, since none were set.
  std::string want = header + seg3 + seg1 + ents + post + directory +
                     U32(Crc32c(header + ents + post + directory)) + U32(uint32_t(ents.size())) +
                     U32(uint32_t(post.size())) + U32(0) + U32(uint32_t(directory.size())) + "VOPK";
  std::string got = ReadBytes(path);
  EXPECT_EQ(HexBytes(got), HexBytes(want));

  Result<std::unique_ptr<PackReader>> pr = OpenPack(path);
  ASSERT_OK(pr);
  EXPECT_EQ(std::vector<uint32_t>((*pr)->Channels().begin(), (*pr)->Channels().end()),
            (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ((*pr)->ProbeBlocks(3, Fnv("x")), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ((*pr)->ProbeBlocks(3, Fnv("y")), (std::vector<uint32_t>{0}));
  EXPECT_FALSE((*pr)->HasPostings(1));
  ASSERT_NE((*pr)->Entities(), nullptr);
  EXPECT_EQ(*(*pr)->Entities(), (std::vector<std::string>{"e0", "e1", "e2"}));
}

TEST(PackGolden, RawCopiesKeepTheirEntries) {
  TempDir dir;
  // The image names channel 2 in its header, yet it is also stored under id 5 below. A raw copy
  // keeps its bytes unchanged.
  std::string seg = HandSegment(7, Meta{4, 2, KindI64}, IntBlocks());
  std::string frame = Zstd(seg);
  std::string path = dir.File("pack.seg");
  Result<std::unique_ptr<PackWriter>> pw = NewPackWriter(path, 4);
  ASSERT_OK(pw);
  // Given out of order; the file must have them by hash and then block: 1/4, 9/1, 9/2.
  std::vector<Posting> posts = {{9, 2}, {1, 4}, {9, 1}};
  ASSERT_OK((*pw)->AddRawChannel(5, RawChannel{KindI64, EncZstdFrame, seg.size(), frame}, posts));
  // The raw length of a plain channel is its stored size, so the 12345 passed here must not reach
  // the directory.
  ASSERT_OK((*pw)->AddRawChannel(2, RawChannel{KindI64, EncPlain, 12345, seg}, {}));
  (*pw)->SetRecords("rec");
  ASSERT_OK((*pw)->Close());

  std::string header = "VOPK" + B({6, 4});
  std::string ents = B({0});
  std::string post = B({1, 5, 3}) + U64(1) + Uv(4) + U64(9) + Uv(1) + U64(9) + Uv(2);
  // Two entries in the order they were added. Each has channel, kind, offset, stored length, raw
  // length and encoding, which is 1 for the frame and 0 for the plain image.
  std::string directory = B({2, 5, 2}) + Uv(6) + Uv(frame.size()) + Uv(seg.size()) + B({1}) + B({2, 2}) +
                          Uv(6 + frame.size()) + Uv(seg.size()) + Uv(seg.size()) + B({0});
  // The records lie before the entity list, under their own CRC (not the footer's).
  std::string want = header + frame + seg + "rec" + U32(Crc32c("rec")) + ents + post + directory +
                     U32(Crc32c(header + ents + post + directory)) + U32(uint32_t(ents.size())) +
                     U32(uint32_t(post.size())) + U32(7) + U32(uint32_t(directory.size())) + "VOPK";
  EXPECT_EQ(HexBytes(ReadBytes(path)), HexBytes(want));

  Result<std::unique_ptr<PackReader>> pr = OpenPack(path);
  ASSERT_OK(pr);
  // A pack for which no entity was noted has an empty list, which is not the same as a null one.
  ASSERT_NE((*pr)->Entities(), nullptr);
  EXPECT_TRUE((*pr)->Entities()->empty());
  Result<std::unique_ptr<Reader>> r = (*pr)->Channel(5);
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  EXPECT_EQ(AllRows(**r).size(), 3u);
  std::optional<RawChannel> raw = (*pr)->ChannelRaw(5);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->Enc, EncZstdFrame);
  EXPECT_EQ(raw->RawLen, seg.size());
  // The frame comes back as it was stored, without being decompressed and compressed again.
  EXPECT_TRUE(raw->Data == frame);
}

TEST(PackGolden, EveryVersionReadsHandMadePacks) {
  TempDir dir;
  std::string seg = HandSegment(7, Meta{4, 2, KindI64}, IntBlocks());
  std::string other = HandSegment(5, Meta{4, 6, KindI64}, IntBlocks());
  // The pair 5/3 is listed twice to show that a probe returns a block once.
  std::map<uint32_t, std::vector<Posting>> postings = {{2, {{5, 3}, {5, 3}, {5, 7}, {9, 1}}}};
  const std::vector<Row> want = {R("e1", 1, Value::OfI64(10)), R("e1", 2, Value::OfI64(20)),
                                 R("e2", 3, Value::OfI64(30))};
  for (uint8_t ver = 2; ver <= 6; ver++) {
    SCOPED_TRACE(int(ver));
    // Version 4 stores every channel as one frame; versions 5 and 6 mix both encodings.
    bool frames = ver == 4;
    // Channel 6 is listed twice with different images. The later entry wins, but the channel keeps
    // its first place in the list.
    std::vector<HandEntry> entries = {
        {6, KindI64, frames ? Zstd(other) : other, other.size(), frames ? 1u : 0u},
        {2, KindI64, Zstd(seg), seg.size(), 1},
        {6, KindI64, frames ? Zstd(seg) : seg, seg.size(), frames ? 1u : 0u},  // replaces the first
    };
    // Directories before version 4 cannot say that a channel is compressed, so all images are
    // plain there.
    if (ver < 4) entries[1] = {2, KindI64, seg, seg.size(), 0};
    std::string path = dir.File("v" + std::to_string(ver));
    // The records argument has no effect below version 6, where the reader must report none.
    WriteBytes(path, HandPack(ver, 4, entries, {"e1", "e2"}, postings, {}, "records"));
    Result<std::unique_ptr<PackReader>> pr = OpenPack(path);
    ASSERT_OK(pr);
    EXPECT_EQ((*pr)->table(), 4u);
    auto recs = (*pr)->Records();
    ASSERT_OK(recs);
    EXPECT_EQ(recs->has_value(), ver >= 6);
    if (ver >= 6) {
      EXPECT_EQ(**recs, "records");
    }
    EXPECT_EQ(std::vector<uint32_t>((*pr)->Channels().begin(), (*pr)->Channels().end()),
              (std::vector<uint32_t>{6, 2}));
    for (uint32_t ch : {2u, 6u}) {
      Result<std::unique_ptr<Reader>> r = (*pr)->Channel(ch);
      ASSERT_TRUE(r.has_value() && *r != nullptr) << ch;
      EXPECT_EQ((*r)->Meta().Channel, 2u);  // both entries now hold the channel-2 image
      EXPECT_EQ(AllRows(**r), want);
      std::string scratch;
      Result<std::optional<std::string_view>> bytes = (*pr)->ChannelBytes(ch, scratch);
      ASSERT_TRUE(bytes.has_value() && bytes->has_value());
      // The image comes back the same whether it was stored plain or as a frame.
      EXPECT_TRUE(**bytes == seg);
    }
    EXPECT_EQ((*pr)->ChannelCompressed(2), ver >= 4);
    // Also holds for versions 2 and 3, whose directories have no raw length, since there it is the
    // stored length.
    EXPECT_EQ((*pr)->ChannelRawLen(2), seg.size());
    ASSERT_NE((*pr)->Entities(), nullptr);
    EXPECT_EQ(*(*pr)->Entities(), (std::vector<std::string>{"e1", "e2"}));
    // Version 2 has no postings section, so a probe finds nothing even for hashes that were passed
    // to HandPack.
    if (ver == 2) {
      EXPECT_FALSE((*pr)->HasPostings(2));
      EXPECT_TRUE((*pr)->ProbeBlocks(2, 5).empty());
    } else {
      EXPECT_EQ((*pr)->ProbeBlocks(2, 5), (std::vector<uint32_t>{3, 7}));
      EXPECT_EQ((*pr)->ProbeBlocks(2, 9), (std::vector<uint32_t>{1}));
      EXPECT_TRUE((*pr)->ProbeBlocks(2, 6).empty());
    }
  }
}

TEST(PackGolden, DirectoryAndTailFaults) {
  TempDir dir;
  std::string seg = HandSegment(7, Meta{4, 2, KindI64}, IntBlocks());
  std::string frame = Zstd(seg);
  // A valid pack that the version and footer CRC cases below change by one byte.
  std::string ok = HandPack(5, 4, {{2, KindI64, seg, seg.size(), 0}}, {"e1"}, {});
  // The file size with a two-byte rawLen, as 64 times it is.
  const uint64_t okSize = HandPack(5, 4, {{2, KindI64, frame, 1 << 13, 1}}, {"e1"}, {}).size();
  // The true segment offset is 6. An override of 7 makes the segment run one byte into what
  // follows it, and one of 5 makes it start inside the header. The last case is 21 bytes, one
  // below the smallest pack.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"plain rawLen differs", HandPack(5, 4, {{2, KindI64, seg, seg.size() + 1, 0}}, {"e1"}, {})},
      {"frame rawLen above 64x", HandPack(5, 4, {{2, KindI64, frame, 64 * okSize + 1, 1}}, {"e1"}, {})},
      {"enc 2", HandPack(5, 4, {{2, KindI64, seg, seg.size(), 2}}, {"e1"}, {})},
      {"into the entity list", HandPack(5, 4, {{2, KindI64, seg, seg.size(), 0}}, {"e1"}, {}, {7})},
      {"before the header end", HandPack(5, 4, {{2, KindI64, seg, seg.size(), 0}}, {"e1"}, {}, {5})},
      {"version 7", [&] { std::string s = ok; s[4] = 7; return s; }()},
      {"into the records", HandPack(6, 4, {{2, KindI64, seg, seg.size(), 0}}, {"e1"}, {}, {7}, "rec")},
      {"records before the header end", [&] {
         std::string s = HandPack(6, 4, {{2, KindI64, seg, seg.size(), 0}}, {"e1"}, {}, {}, "rec");
         // The records really take 7 bytes after the segment, which starts at 6. A length of
         // seg.size() + 8 puts their start at byte 5, inside the header.
         StoreU32(s.data() + s.size() - 12, uint32_t(seg.size() + 8));
         return s;
       }()},
      {"records shorter than their CRC", [&] {
         std::string s = HandPack(6, 4, {{2, KindI64, seg, seg.size(), 0}}, {"e1"}, {}, {}, "rec");
         // Three bytes cannot hold even the four-byte CRC.
         StoreU32(s.data() + s.size() - 12, 3);  // the last 3 CRC bytes
         return s;
       }()},
      {"footer CRC", [&] { std::string s = ok; s[s.size() - 17] ^= 1; return s; }()},
      {"21 bytes", std::string("VOPK\x05\x01", 6) + std::string(11, '\0') + "VOPK"},
  };
  // Confirms the assumption behind okSize: 64 times it takes as many varint bytes as the
  // placeholder 1 << 13, so the file size is the same.
  ASSERT_EQ(HandPack(5, 4, {{2, KindI64, frame, 64 * okSize, 1}}, {"e1"}, {}).size(), okSize);
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir.File("bad" + std::to_string(i++));
    WriteBytes(path, c.bytes);
    Result<std::unique_ptr<PackReader>> pr = OpenPack(path);
    ASSERT_FALSE(pr.has_value()) << c.name;
    EXPECT_TRUE(IsCorrupt(pr)) << c.name;
  }
  // At the limit the entry opens; its frame then fails to yield 64x the file size.
  std::string path = dir.File("limit");
  WriteBytes(path, HandPack(5, 4, {{2, KindI64, frame, 64 * okSize, 1}}, {"e1"}, {}));
  Result<std::unique_ptr<PackReader>> pr = OpenPack(path);
  ASSERT_OK(pr);
  // The declared length passes the ratio check on opening, but the frame yields just seg.size()
  // bytes, and the mismatch is found when the channel is read.
  EXPECT_TRUE(IsCorrupt((*pr)->Channel(2)));
}

}  // namespace
}  // namespace vorn::segment
