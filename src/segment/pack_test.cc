// Pack writer and reader: a multi-channel round trip over mapped files, postings and
// ProbeBlocks, raw channel copies, directory faults and the once-per-file footer check.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <map>
#include <algorithm>
#include <set>

#include "enc/enc.h"
#include "fsutil/fsutil.h"
#include "segment/legacy_builder.h"
#include "segment/segment.h"
#include "testing/store/store.h"

namespace vorn::segment {
namespace {

using namespace vorn::testing;
using namespace vorn::segment::testing;

// One channel to write. The rows are appended in the order given, and indexed asks the writer to
// keep postings for ProbeBlocks.
struct ChannelRows {
  uint32_t id;
  Kind kind;
  bool indexed;
  std::vector<Row> rows;
};

// Writes a whole pack, one channel at a time, noting the entity of each row so that it reaches the
// pack's entity list. With blockRows 0 the writer picks the block size, which the tests below
// count as 8192 rows. An ASSERT that fails here ends only this helper, so the calling test goes
// on.
void writePack(const std::string& path, uint32_t table, const std::vector<ChannelRows>& chans,
               int blockRows = 0) {
  auto w = NewPackWriter(path, table);
  ASSERT_OK(w);
  for (const ChannelRows& c : chans) {
    auto cw = (*w)->Channel(c.id, c.kind, blockRows, c.indexed);
    ASSERT_OK(cw);
    for (const Row& r : c.rows) {
      (*w)->NoteEntity(r.Entity);
      ASSERT_OK((*cw)->Append(r));
    }
    // Must come before the next Channel call and before Close: the writer refuses both while a
    // channel is open.
    ASSERT_OK((*w)->EndChannel());
  }
  Error err = (*w)->Close();
  ASSERT_OK(err);
}

TEST(Pack, FourChannelsRoundTripAndProbeBlocks) {
  TempDir dir;
  std::string path = dir.File("pack.seg");
  std::vector<ChannelRows> chans = {
      {1, record::KindF64, false, MakeRows(record::KindF64, 4, 3000, 1)},
      {2, record::KindI64, false, MakeRows(record::KindI64, 4, 3000, 2)},
      {3, record::KindString, false, MakeRows(record::KindString, 4, 3000, 3)},
      {4, record::KindString, true, MakeRows(record::KindString, 4, 3000, 4)},
  };
  // A value only in the last block of channel 4.
  chans[3].rows.back().Val = Value::OfString("rare");
  writePack(path, 77, chans);
  // Close has moved the temporary file to the final name, so nothing may remain under the .tmp
  // name.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto p = OpenPack(path);
  ASSERT_OK(p);
  EXPECT_EQ((*p)->table(), 77u);
  EXPECT_EQ(std::vector<uint32_t>((*p)->Channels().begin(), (*p)->Channels().end()),
            (std::vector<uint32_t>{1, 2, 3, 4}));
  ASSERT_NE((*p)->Entities(), nullptr);
  EXPECT_EQ(*(*p)->Entities(),
            (std::vector<std::string>{EntityName(0), EntityName(1), EntityName(2), EntityName(3)}));
  // An unknown channel is not an error: Channel succeeds with a null reader, so callers must check
  // the result and then the pointer.
  EXPECT_FALSE((*p)->Has(5));
  auto absent = (*p)->Channel(5);
  ASSERT_OK(absent);
  EXPECT_EQ(*absent, nullptr);

  for (const ChannelRows& c : chans) {
    auto r = (*p)->Channel(c.id);
    ASSERT_OK(r);
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->Meta(), (Meta{77, c.id, c.kind}));
    // 4 entities with 3000 rows each make 12000 rows, stored as one block of 8192 and one of 3808.
    EXPECT_EQ((*r)->NumBlocks(), 2u);
    EXPECT_EQ(AllRows(**r), c.rows) << c.id;
    EXPECT_FALSE((*p)->ChannelCompressed(c.id));
    EXPECT_EQ((*p)->HasPostings(c.id), c.indexed);
  }

  // Every distinct value of the indexed channel: ProbeBlocks gives exactly its blocks.
  std::map<std::string, std::set<uint32_t>> want;
  // Row i lies in block i / 8192. The set drops repeats and sorts the block numbers, the form in
  // which ProbeBlocks must return them.
  for (size_t i = 0; i < chans[3].rows.size(); i++) want[chans[3].rows[i].Val.Str].insert(uint32_t(i / 8192));
  // Guards the loop below against passing on a channel with hardly any distinct values.
  ASSERT_GT(want.size(), 3u);
  for (const auto& [value, blocks] : want) {
    std::vector<uint32_t> got = (*p)->ProbeBlocks(4, HashValue(value));
    EXPECT_EQ(got, std::vector<uint32_t>(blocks.begin(), blocks.end())) << value;
  }
  // The rare value sits in row 11999, and 11999 / 8192 is 1, so only the second block may be
  // named.
  EXPECT_EQ((*p)->ProbeBlocks(4, HashValue("rare")), (std::vector<uint32_t>{1}));
  EXPECT_TRUE((*p)->ProbeBlocks(4, HashValue("never stored")).empty());
  // Channel 3 was written without postings, so its probe is empty whatever its rows hold.
  // HasPostings tells this apart from a value that is not there.
  EXPECT_TRUE((*p)->ProbeBlocks(3, HashValue("rare")).empty());
  std::span<const Posting> posts = (*p)->Postings(4);
  // Postings are strictly ascending by hash, then by block, which also rules out repeated pairs.
  // Starting at 1 keeps i - 1 in range.
  for (size_t i = 1; i < posts.size(); i++)
    EXPECT_TRUE(posts[i - 1].Hash < posts[i].Hash ||
                (posts[i - 1].Hash == posts[i].Hash && posts[i - 1].Block < posts[i].Block));

  // A channel's bytes are a stand-alone segment file.
  std::string scratch;
  auto bytes = (*p)->ChannelBytes(2, scratch);
  // Two layers to check: the outer one reports a failed read, the inner one whether there are
  // bytes at all.
  ASSERT_TRUE(bytes.has_value() && bytes->has_value());
  WriteBytes(dir.File("ch2.seg"), **bytes);
  auto standalone = Reader::Open(dir.File("ch2.seg"));
  ASSERT_OK(standalone);
  EXPECT_EQ(AllRows(**standalone), chans[1].rows);
  EXPECT_OK((*p)->Close());
}

// Row records ride beside the channels under their own checksum: read back whole, absent
// when none were set, and a damaged record byte fails Records alone (the channels still read).
TEST(Pack, RecordsRoundTripUnderTheirOwnChecksum) {
  const std::vector<ChannelRows> chans = {{1, record::KindF64, false, MakeRows(record::KindF64, 3, 900, 1)},
                                          {2, record::KindString, true, MakeRows(record::KindString, 3, 900, 2)}};
  std::string recBytes;
  for (int i = 0; i < 5000; i++) recBytes.push_back(char(i * 7));  // past the first footer read
  struct rcase {
    const char* name;
    std::string records;
  };
  for (const rcase& c : {rcase{"none", ""}, rcase{"short", "r"}, rcase{"long", recBytes}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("pack.seg");
    auto w = NewPackWriter(path, 9);
    ASSERT_OK(w);
    // Blocks of 256 rows split the 2700 rows of each channel into 11 blocks.
    for (const ChannelRows& ch : chans) {
      auto cw = (*w)->Channel(ch.id, ch.kind, 256, ch.indexed);
      ASSERT_OK(cw);
      for (const Row& r : ch.rows) {
        (*w)->NoteEntity(r.Entity);
        ASSERT_OK((*cw)->Append(r));
      }
      ASSERT_OK((*w)->EndChannel());
    }
    (*w)->SetRecords(c.records);
    ASSERT_OK((*w)->Close());
    auto p = OpenPack(path);
    ASSERT_OK(p);
    // The version is the same with and without records, so it cannot be used to tell whether a
    // pack has them.
    EXPECT_EQ((*p)->version(), CurrentPackVersion);
    auto got = (*p)->Records();
    ASSERT_OK(got);
    // Setting an empty string counts as setting none: Records then succeeds with no value rather
    // than with an empty one.
    ASSERT_EQ(got->has_value(), !c.records.empty());
    if (got->has_value()) {
      EXPECT_EQ(**got, c.records);
    }
    for (const ChannelRows& ch : chans) {
      auto r = (*p)->Channel(ch.id);
      ASSERT_OK(r);
      EXPECT_EQ(AllRows(**r), ch.rows);
    }
    ASSERT_OK((*p)->Close());
    if (c.records.empty()) continue;
    // The first record byte flipped: the pack opens, its channels read, its records do not.
    std::string bytes = ReadBytes(path);
    // Finds the records by walking back from the end: past the last 24 bytes, then past four
    // sections whose lengths are stored at 8, 12, 16 and 20 bytes from the end. The length at 12
    // is that of the records, the first of the four. With lengths 100, 1, 50 and 30 in a file of
    // 1000 bytes, the records would start at 1000 - 24 - 100 - 50 - 30 - 1 = 795.
    const size_t recAt = bytes.size() - 24 - LoadU32(bytes.data() + bytes.size() - 8) -
                         LoadU32(bytes.data() + bytes.size() - 16) - LoadU32(bytes.data() + bytes.size() - 20) -
                         LoadU32(bytes.data() + bytes.size() - 12);
    // Proves the offset before the damage is done; a wrong one would hit another section and test
    // something else.
    ASSERT_EQ(bytes.substr(recAt, c.records.size()), c.records);
    // Flipping one bit with xor is sure to change the byte, whatever its value: 'r' (0x72) becomes
    // 0x32.
    bytes[recAt] ^= 0x40;
    WriteBytes(path, bytes);
    auto bad = OpenPack(path);
    ASSERT_OK(bad);
    auto r = (*bad)->Channel(2);
    ASSERT_OK(r);
    EXPECT_EQ(AllRows(**r), chans[1].rows);
    EXPECT_TRUE((*bad)->Records().error().Is(ErrCorrupt));
    // A records length reaching before the header fails the open.
    StoreU32(bytes.data() + bytes.size() - 12, uint32_t(bytes.size()));
    // The records are now claimed to be as long as the whole file, so they cannot fit before the
    // other sections. The flipped byte is still in place, but the open above showed that it does
    // not fail an open by itself.
    WriteBytes(path, bytes);
    EXPECT_TRUE(OpenPack(path).error().Is(ErrCorrupt));
  }
}

// Channels read back from the temporary file before Close give the rows written, plain and
// compressed entries alike, and stay readable after the writer is gone.
TEST(Pack, ReadBackGivesTheChannelsWritten) {
  TempDir dir;
  const std::vector<Row> f = MakeRows(record::KindF64, 4, 700, 3), s = MakeRows(record::KindString, 4, 700, 4);
  auto w = NewPackWriter(dir.File("pack.seg"), 5);
  ASSERT_OK(w);
  auto cw = (*w)->Channel(1, record::KindF64, 300, false);
  ASSERT_OK(cw);
  for (const Row& r : f) ASSERT_OK((*cw)->Append(r));
  EXPECT_FALSE((*w)->ReadBack().has_value());  // a channel still being written
  ASSERT_OK((*w)->EndChannel());
  StringSink img;
  // Builds the second channel as a segment of its own in memory. Its Meta carries the table and
  // channel number under which it is added to the pack below.
  Writer sw(img, Meta{5, 2, record::KindString}, 300);
  for (const Row& r : s) ASSERT_OK(sw.Append(r));
  ASSERT_OK(sw.Seal());
  std::string frame;
  enc::ZstdCompress(img.bytes(), frame);
  // RawLen is the size before compression, while the bytes handed over are the zstd frame. The
  // empty last argument means no postings.
  ASSERT_OK((*w)->AddRawChannel(2, RawChannel{record::KindString, EncZstdFrame, img.bytes().size(), frame}, {}));
  auto back = (*w)->ReadBack();
  ASSERT_OK(back);
  (*w)->Discard();
  // The writer is destroyed before any row is read, so the readers in back must not depend on it
  // or on the name of its temporary file.
  w->reset();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].first, 1u);
  EXPECT_EQ(AllRows(*(*back)[0].second), f);
  EXPECT_EQ((*back)[1].first, 2u);
  EXPECT_EQ(AllRows(*(*back)[1].second), s);
}

// Runs a writer through calls it must refuse and checks after them that it is still usable, then
// fills a pack with channels copied from another one.
TEST(Pack, RawCopiesDuplicatesAndWriterErrors) {
  TempDir dir;
  std::vector<Row> a = MakeRows(record::KindI64, 2, 10, 1);
  std::vector<Row> b = MakeRows(record::KindI64, 2, 20, 2);
  // The shifted values and the different row count (40 against 20) keep b from being mistaken for
  // a when channel 2 is compared at the end.
  for (Row& r : b) r.Val.I64 += 555;
  writePack(dir.File("p1"), 1, {{1, record::KindString, true, MakeRows(record::KindString, 2, 50)},
                                {2, record::KindI64, false, a}});
  auto p1 = OpenPack(dir.File("p1"));
  ASSERT_OK(p1);

  auto w = NewPackWriter(dir.File("p2"), 1);
  ASSERT_OK(w);
  auto cw = (*w)->Channel(2, record::KindI64, 0, false);
  ASSERT_OK(cw);
  EXPECT_FALSE((*w)->Channel(3, record::KindI64, 0, false).has_value());
  for (const Row& r : b) ASSERT_OK((*cw)->Append(r));
  // Close fails while channel 2 is open but does not end the writer: the calls after it still
  // succeed.
  EXPECT_FALSE((*w)->Close().ok());
  ASSERT_OK((*w)->EndChannel());
  // A channel that received no rows leaves no entry.
  ASSERT_OK((*w)->Channel(9, record::KindF64, 0, false));
  ASSERT_OK((*w)->EndChannel());
  // Only channel 2 counts, as channel 9 got no rows.
  EXPECT_EQ((*w)->Channels(), 1u);
  EXPECT_FALSE((*w)->EndChannel().ok());

  // A copy of a valid entry with one field spoiled at a time, so that each refusal has a single
  // cause.
  RawChannel bad = *(*p1)->ChannelRaw(2);
  bad.Enc = ChanEnc(2);
  EXPECT_EQ((*w)->AddRawChannel(2, bad, {}).message(), "segment: unknown channel encoding 2");
  bad.Enc = EncZstdFrame;
  bad.RawLen = 0;
  EXPECT_EQ((*w)->AddRawChannel(6, bad, {}).message(),
            "segment: EncZstdFrame channel 6 without its uncompressed size");
  // The refused entries changed nothing: channel 6 was not added and channel 2 still counts once.
  EXPECT_EQ((*w)->Channels(), 1u);

  // Postings are handed over separately from the channel's bytes; without the last argument the
  // copy would have no index to probe.
  ASSERT_OK((*w)->AddRawChannel(1, *(*p1)->ChannelRaw(1), (*p1)->Postings(1)));
  ASSERT_OK((*w)->AddRawChannel(2, *(*p1)->ChannelRaw(2), {}));  // replaces channel 2
  ASSERT_OK((*w)->Close());

  auto p2 = OpenPack(dir.File("p2"));
  ASSERT_OK(p2);
  // Channels keep the order in which they were first added, not the order of their numbers, and a
  // replaced channel keeps its place.
  EXPECT_EQ(std::vector<uint32_t>((*p2)->Channels().begin(), (*p2)->Channels().end()),
            (std::vector<uint32_t>{2, 1}));
  auto r2 = (*p2)->Channel(2);
  ASSERT_TRUE(r2.has_value() && *r2 != nullptr);
  // The rows are those of the copy, not the ones appended earlier: the last entry for a channel
  // number wins.
  EXPECT_EQ(AllRows(**r2), a);
  EXPECT_EQ(std::vector<Posting>((*p2)->Postings(1).begin(), (*p2)->Postings(1).end()),
            std::vector<Posting>((*p1)->Postings(1).begin(), (*p1)->Postings(1).end()));
  // No entity was noted in p2.
  ASSERT_NE((*p2)->Entities(), nullptr);
  EXPECT_TRUE((*p2)->Entities()->empty());
}

// The fault hook of these tests: fails the first `interrupts` fsyncs with EINTR and counts
// the fsyncs of temporary pack files.
int interrupts = 0;
int tmpSyncs = 0;
fsutil::Fault interruptingFsync(fsutil::Op op, std::string_view path) {
  if (op != fsutil::Op::Fsync) return fsutil::Fault{};
  // Counted before the fault is decided, so interrupted attempts are included: two interruptions
  // and the final success make 3.
  if (path.ends_with("pack.seg.tmp")) tmpSyncs++;
  if (interrupts > 0) {
    interrupts--;
    return fsutil::Fault::Sys(EINTR);
  }
  return fsutil::Fault{};
}

// Closing a pack: an interrupted fsync is retried; a failed fsync or rename leaves neither a
// temporary file nor a changed pack behind.
TEST(Pack, CloseFailuresLeaveNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("pack.seg");
  const std::vector<ChannelRows> chans = {{1, record::KindF64, false, MakeRows(record::KindF64, 2, 10)}};

  // The hook is in place for this one write only. It is taken out even if writePack fails, since
  // its ASSERTs return to this point.
  fsutil::SetFaultHook(interruptingFsync);
  interrupts = 2;
  tmpSyncs = 0;
  writePack(path, 5, chans);
  fsutil::SetFaultHook(nullptr);
  EXPECT_EQ(interrupts, 0);
  EXPECT_GE(tmpSyncs, 3) << "the pack is synced through fsutil, retried twice";
  const std::string good = ReadBytes(path);
  ASSERT_FALSE(good.empty());

  // Writes a one-row pack to target and returns the error of Close. It uses EXPECT because the
  // ASSERT macros work only in functions returning void.
  auto closeWith = [&](const std::string& target) -> Error {
    auto w = NewPackWriter(target, 5);
    EXPECT_OK(w);
    if (!w.has_value()) return w.error();
    auto cw = (*w)->Channel(1, record::KindF64, 0, false);
    EXPECT_OK(cw);
    EXPECT_OK((*cw)->Append(Row{"x", 1, Value::OfF64(1)}));
    EXPECT_OK((*w)->EndChannel());
    return (*w)->Close();
  };
  {
    // Lives until the end of this block, so the rename case further down meets no fsync fault.
    vorn::testing::FsyncFault fault(EIO, "pack.seg.tmp");
    Error err = closeWith(path);
    EXPECT_EQ(err.Errno(), EIO) << err.message();
    EXPECT_GE(fault.Failures(), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // New contents go to the temporary file until the rename, so the earlier pack must be unchanged
  // byte for byte.
  EXPECT_EQ(ReadBytes(path), good);

  // A non-empty directory under the pack's name: the rename fails.
  const std::string blocked = dir.File("blocked");
  std::filesystem::create_directories(blocked + "/pack.seg/inside");
  Error err = closeWith(blocked + "/pack.seg");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
  EXPECT_FALSE(std::filesystem::exists(blocked + "/pack.seg.tmp"));
}

TEST(Pack, EmptyPackDiscardAndTemporaryFile) {
  TempDir dir;
  std::string path = dir.File("pack.seg");
  writePack(path, 3, {{1, record::KindF64, false, {}}});
  auto p = OpenPack(path);
  ASSERT_OK(p);
  EXPECT_TRUE((*p)->Channels().empty());
  // An empty entity list is still a list: the pointer is set and the vector has no elements.
  ASSERT_NE((*p)->Entities(), nullptr);
  EXPECT_TRUE((*p)->Entities()->empty());
  EXPECT_FALSE((*p)->HasPostings(1));

  std::string before = ReadBytes(path);
  {
    auto w = NewPackWriter(path, 3);
    ASSERT_OK(w);
    // The temporary file exists from the creation of the writer, before any channel is started.
    EXPECT_TRUE(std::filesystem::exists(path + ".tmp"));
    (*w)->Discard();
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  {
    auto w = NewPackWriter(path, 3);
    ASSERT_OK(w);
    auto cw = (*w)->Channel(1, record::KindF64, 0, false);
    ASSERT_OK(cw);
    ASSERT_OK((*cw)->Append(Row{"x", 1, Value::OfF64(1)}));
  }  // dropped unfinished: discarded
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(ReadBytes(path), before);
  // Missing parent directories are not created, and the failure shows at once rather than at
  // Close.
  EXPECT_FALSE(NewPackWriter(dir.File("no/such/dir/pack.seg"), 1).has_value());
}

TEST(Pack, DirectoryFaultsAndSmallFiles) {
  TempDir dir;
  std::string seg = SegmentImage(Meta{1, 1, record::KindI64}, MakeRows(record::KindI64, 1, 10), 0);
  struct Case {
    const char* name;
    PackChannelSpec spec;
  };
  // Each entry breaks one rule. A raw length of 2^40 would need a file of 2^34 bytes (16 GiB) to
  // stay within 64 times its size. The third case raises the raw length by the same 3 bytes as the
  // entry, so that the rule of the second case does not catch it first.
  std::vector<Case> cases = {
      {"enc 1 raw length above 64x the file", {1, record::KindI64, seg, {}, 1, uint64_t(1) << 40, 0}},
      {"enc 0 raw length other than length", {1, record::KindI64, seg, {}, 0, seg.size() + 1, 0}},
      {"entry reaching into the entity list", {1, record::KindI64, seg, {}, 0, seg.size() + 3, 3}},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir.File("bad" + std::to_string(i++));
    WriteBytes(path, BuildPack(5, 1, {c.spec}, {"e"}));
    auto p = OpenPack(path);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(p.error().Is(ErrCorrupt)) << c.name;
  }
  std::string good = BuildPack(5, 1, {{1, record::KindI64, seg, {}, 0, {}, 0}}, {"e"});
  WriteBytes(dir.File("good"), good);
  // The same entry without a fault opens, so the failures above come from the faults and not from
  // the way BuildPack lays out a file.
  ASSERT_OK(OpenPack(dir.File("good")));

  WriteBytes(dir.File("tiny"), good.substr(0, 21));
  EXPECT_TRUE(OpenPack(dir.File("tiny")).error().Is(ErrCorrupt));
  // A missing file reports ENOENT and not ErrCorrupt, so callers can tell absence from damage.
  EXPECT_EQ(OpenPack(dir.File("missing")).error().Errno(), ENOENT);
  // A channel whose segment does not parse.
  std::string junk(40, 'j');
  WriteBytes(dir.File("junk"), BuildPack(5, 1, {{1, record::KindI64, junk, {}, 0, {}, 0}}, {}));
  auto pj = OpenPack(dir.File("junk"));
  // Opening checks the directory but does not parse the channels, so a bad segment shows only when
  // its channel is asked for.
  ASSERT_OK(pj);
  EXPECT_TRUE((*pj)->Channel(1).error().Is(ErrCorrupt));
}

TEST(Pack, CompressedEntriesAndProbeDedup) {
  TempDir dir;
  std::vector<Row> rows = MakeRows(record::KindString, 2, 100);
  std::string seg = SegmentImage(Meta{4, 8, record::KindString}, rows, 0);
  uint64_t h = HashValue("v"), other = h + 1;
  // The pair {h, 3} is there twice and must be answered once. The neighbouring hash h + 1 checks
  // that a probe stops where its own hash ends.
  std::vector<Posting> posts = {{h, 3}, {h, 3}, {h, 7}, {other, 1}};
  std::string path = dir.File("pack");
  WriteBytes(path, BuildPack(5, 4, {{8, record::KindString, seg, posts, 1, {}, 0}}, {"a"}));
  auto p = OpenPack(path);
  ASSERT_OK(p);
  EXPECT_TRUE((*p)->ChannelCompressed(8));
  EXPECT_EQ((*p)->ChannelRawLen(8), seg.size());
  EXPECT_EQ((*p)->ProbeBlocks(8, h), (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ((*p)->ProbeBlocks(8, other), (std::vector<uint32_t>{1}));
  auto r = (*p)->Channel(8);
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  std::string scratch;
  auto bytes = (*p)->ChannelBytes(8, scratch);
  ASSERT_TRUE(bytes.has_value() && bytes->has_value());
  EXPECT_EQ(**bytes, seg);
  // The decompressed reader outlives the pack.
  ASSERT_OK((*p)->Close());
  EXPECT_EQ(AllRows(**r), rows);

  // Copying the entry keeps its encoding.
  auto src = OpenPack(path);
  ASSERT_OK(src);
  auto w = NewPackWriter(dir.File("copy"), 4);
  ASSERT_OK(w);
  // The stored frame is passed on as it is, with the postings beside it.
  ASSERT_OK((*w)->AddRawChannel(8, *(*src)->ChannelRaw(8), (*src)->Postings(8)));
  ASSERT_OK((*w)->Close());
  auto copy = OpenPack(dir.File("copy"));
  ASSERT_OK(copy);
  EXPECT_TRUE((*copy)->ChannelCompressed(8));
  auto rc = (*copy)->Channel(8);
  ASSERT_TRUE(rc.has_value() && *rc != nullptr);
  EXPECT_EQ(AllRows(**rc), rows);
  EXPECT_EQ((*copy)->ProbeBlocks(8, h), (std::vector<uint32_t>{3, 7}));
}

TEST(Pack, ConcurrentReadersShareOnePack) {
  TempDir dir;
  std::string path = dir.File("pack.seg");
  std::vector<Row> rows = MakeRows(record::KindString, 3, 4000);
  writePack(path, 1, {{1, record::KindString, true, rows}});
  auto p = OpenPack(path);
  ASSERT_OK(p);
  auto shared = (*p)->Channel(1);
  ASSERT_TRUE(shared.has_value() && *shared != nullptr);
  // Taken from a stored row, so each thread's probe must find at least one block.
  uint64_t h = HashValue(rows[0].Val.Str);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      // No call before the threads start has asked this pack for its entities or postings, so the
      // threads may all be the first to need them.
      const std::vector<std::string>* ents = (*p)->Entities();
      bool ok = ents != nullptr && ents->size() == 3 && !(*p)->ProbeBlocks(1, h).empty();
      // Each thread reads through a reader of its own and through the shared one, covering both
      // ways of sharing a pack.
      auto own = (*p)->Channel(1);
      ok = ok && own.has_value() && AllRows(**own) == rows && AllRows(**shared) == rows;
      if (ok) good++;
    });
  }
  // The threads use locals of this test by reference, so all must have ended before the result is
  // read and the locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  // Each of the 8 threads decodes every block of the shared reader once. With 12000 rows in 2
  // blocks that is 16, so decoded blocks are not reused between threads.
  EXPECT_EQ((*shared)->DecodedBlocks(), 8 * (*shared)->NumBlocks());
}

TEST(Pack, FooterCheckedOncePerFileIdentity) {
  TempDir dir;
  std::string path = dir.File("pack.seg");
  writePack(path, 1, {{1, record::KindF64, false, MakeRows(record::KindF64, 2, 10)}});
  auto first = OpenPack(path);
  ASSERT_OK(first);
  EXPECT_FALSE((*first)->FooterWasVerified());
  auto second = OpenPack(path);
  ASSERT_OK(second);
  EXPECT_TRUE((*second)->FooterWasVerified());

  // The same bytes under a new file (another identity) are checked again, and a changed
  // directory byte of that file is caught.
  std::string bytes = ReadBytes(path);
  bytes[bytes.size() - 22] ^= 0x01;
  WriteBytes(dir.File("other.seg"), bytes);
  auto other = OpenPack(dir.File("other.seg"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrCorrupt));
}

// Readers over a file read what they parse with a few exact reads: a long entity list,
// postings and block index reach beyond the first read from the file's end, and every answer
// must be the one of a reader over the same bytes in memory, at the first open (footer
// checked) and at later ones (entity list and postings read on first use).
TEST(Pack, SectionsBeyondTheFirstReadMatchTheBytes) {
  for (int entities : {3, 100, 1500}) {
    SCOPED_TRACE(entities);
    TempDir dir;
    std::string path = dir.File("pack.seg");
    std::vector<Row> rows;
    std::vector<std::string> names;
    for (int e = 0; e < entities; e++) {
      // The names are 39 bytes long, so 1500 of them take 58500 bytes. The padded number keeps
      // their sorted order equal to the order of the rows.
      names.push_back(fmt::format("an-entity-with-a-rather-long-name-{:05d}", e));
      for (int t = 0; t < 2; t++) rows.push_back(Row{names.back(), t, Value::OfString(fmt::format("v{}", e))});
    }
    // Each entity has two rows and a block holds four, so entity e lies in block e / 2. Channel 2
    // adds three more entities to the pack's list.
    writePack(path, 9, {{1, record::KindString, true, rows}, {2, record::KindF64, false, MakeRows(record::KindF64, 3, 50)}}, 4);
    for (int open = 0; open < 2; open++) {
      auto p = OpenPack(path);
      ASSERT_OK(p);
      // The pack of the first round is gone by the second, so the record of a checked footer
      // outlives the pack that checked it.
      EXPECT_EQ((*p)->FooterWasVerified(), open == 1);
      ASSERT_NE((*p)->Entities(), nullptr);
      std::vector<std::string> want = names;
      want.insert(want.begin(), {EntityName(0), EntityName(1), EntityName(2)});
      std::sort(want.begin(), want.end());
      EXPECT_EQ(*(*p)->Entities(), want);
      const int probe = entities - 1;
      // Probes the last value, which lies in the last block: for 1500 entities, 1499 / 2 = 749.
      EXPECT_EQ((*p)->ProbeBlocks(1, HashValue(fmt::format("v{}", probe))), (std::vector<uint32_t>{uint32_t(probe / 2)}));

      std::string scratch;
      auto bytes = (*p)->ChannelBytes(1, scratch);
      ASSERT_TRUE(bytes.has_value() && bytes->has_value());
      WriteBytes(dir.File("alone.seg"), **bytes);
      // The reader over bytes in memory is the reference for the two readers that work on files.
      auto mem = Reader::FromView(**bytes);
      auto fromPack = (*p)->Channel(1);
      auto alone = Reader::Open(dir.File("alone.seg"));
      ASSERT_TRUE(mem.has_value() && fromPack.has_value() && *fromPack != nullptr && alone.has_value());
      for (const Reader* r : {fromPack->get(), alone->get()}) {
        // Stops here on a mismatch, as the loop below indexes both readers with the same block
        // number.
        ASSERT_EQ(r->NumBlocks(), (*mem)->NumBlocks());
        for (size_t b = 0; b < r->NumBlocks(); b++) {
          BlockSpan got = r->Span(b), exp = (*mem)->Span(b);
          ASSERT_EQ(got.FirstEntity, exp.FirstEntity);
          ASSERT_EQ(got.LastEntity, exp.LastEntity);
          ASSERT_EQ(r->BlockBloom(b), (*mem)->BlockBloom(b));
          ASSERT_EQ(r->BlockRows(b), (*mem)->BlockRows(b));
        }
        // A bloom filter may say yes wrongly but never no wrongly, so a stored value must get a
        // yes.
        EXPECT_TRUE(r->BlockMayContainStr(size_t(probe / 2), fmt::format("v{}", probe)));
        EXPECT_EQ(AllRows(*r), rows);
      }
      auto f = (*p)->Channel(2);
      ASSERT_TRUE(f.has_value() && *f != nullptr);
      EXPECT_EQ(AllRows(**f), MakeRows(record::KindF64, 3, 50));
    }
  }
}

// A pack cut short under an open reader: blocks beyond the end fail with ErrCorrupt instead
// of faulting on the mapping, the ones before still decode.
TEST(Pack, FileCutShortUnderAReader) {
  TempDir dir;
  std::string path = dir.File("pack.seg");
  std::vector<Row> rows = MakeRows(record::KindF64, 4, 5000);
  writePack(path, 1, {{1, record::KindF64, false, rows}}, 1000);
  auto p = OpenPack(path);
  ASSERT_OK(p);
  auto r = (*p)->Channel(1);
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  const size_t n = (*r)->NumBlocks();
  ASSERT_EQ(n, 20u);
  // Cuts the same file that the reader has open, in place. Half the length keeps block 0 and loses
  // block 19. Touching a mapped page beyond the end of its file would raise SIGBUS, so the reader
  // has to notice the new length itself.
  ASSERT_EQ(::truncate(path.c_str(), off_t(std::filesystem::file_size(path) / 2)), 0);
  DecodedBlock blk;
  EXPECT_OK((*r)->Block(0, blk));
  EXPECT_EQ(blk.size(), 1000u);
  Error err = (*r)->Block(n - 1, blk);
  EXPECT_TRUE(err.Is(ErrCorrupt)) << err.message();
  // Opening it again finds no valid tail.
  auto again = OpenPack(path);
  // The lengths and checks sit at the end of the file, so the cut took them away.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrCorrupt));
}

}  // namespace
}  // namespace vorn::segment
