// Run files: the byte layout of a small run, block boundaries, every corruption message at
// open and at lookup, and lookups that must not touch the file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>

#include "base/hex.h"
#include "uniqidx/uniqidx_testing.h"
#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx {
namespace {

using namespace testing;

// Written independently from the format: header; one block of a -> x1, b -> tombstone,
// c -> y with its CRC-32; the index (first key "a" at offset 8, body 12 bytes, 3 entries);
// a 64-byte Bloom filter with the probes of a, b and c; inputs 5 and 3; the footer with
// entries 3, tombstones 1, watermark 7.
constexpr std::string_view kGolden =
    "56 55 49 58 01 00 00 00 "
    "03 00 00 00 0c 00 00 00 cb 6e 67 56 01 61 02 78 31 01 62 00 01 63 01 79 "
    "01 00 00 00 01 61 08 00 00 00 00 00 00 00 0c 00 00 00 03 00 00 00 "
    "40 00 00 00 "
    "00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 50 00 04 00 00 08 00 00 00 00 04 00 00 "
    "08 00 02 00 00 02 00 01 00 00 00 90 00 00 80 00 00 00 00 00 00 00 20 00 20 00 00 00 00 00 "
    "00 01 04 00 "
    "02 00 00 00 05 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "
    "56 55 49 45 20 00 00 00 00 00 00 00 36 00 00 00 00 00 00 00 7a 00 00 00 00 00 00 00 "
    "03 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 90 51 5a 08 "
    "56 55 49 58";

// The keys are in ascending order, as WriteRun requires, and the empty row id of b makes it a
// tombstone.
std::vector<Entry> goldenEntries() { return {{"a", "x1"}, {"b", ""}, {"c", "y"}}; }

// Fails softly with EXPECT because gtest's fatal ASSERT macros need a function that returns void.
// The inputs are passed as 5, 3, unsorted, so the byte comparison also shows that their order is
// kept.
std::string writeGolden(const TempDir& dir) {
  std::string path = dir.File("r9.uix");
  std::vector<uint64_t> inputs = {5, 3};
  auto meta = WriteRun(path, goldenEntries(), 7, inputs);
  EXPECT_OK(meta);
  return path;
}

// Calls zlib directly with the start value 0, so hand-made files get their checksums without going
// through the writer under test.
uint32_t crc(std::string_view b) {
  return uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size())));
}

// A run file around a hand-made trailer, with a footer whose checksum matches.
std::string craft(std::string_view headerAndBlocks, std::string_view trailer, uint64_t bloomOff = 0,
                  uint64_t metaOff = 0) {
  // The index position is the size of the header and blocks, so the trailer must begin directly
  // after them. With both offsets left at 0, all three section positions equal that value; they
  // are still in order, and open goes on to parse the trailer.
  std::string f(headerAndBlocks);
  uint64_t indexPos = f.size();
  f.append(trailer);
  std::string foot = "VUIE";
  PutU64(foot, indexPos);
  PutU64(foot, indexPos + bloomOff);
  PutU64(foot, indexPos + metaOff);
  // The counts are fixed at one entry, no tombstones and watermark 0, whatever the trailer
  // describes.
  PutU64(foot, 1);
  PutU64(foot, 0);
  PutU64(foot, 0);
  // The checksum covers the trailer and the first 52 footer bytes: the magic (4), three positions
  // (24) and three counters (24). It has to be computed before itself and the closing magic are
  // appended, which bring the footer to 60 bytes.
  PutU32(foot, crc(std::string(trailer) + foot));
  foot += "VUIX";
  return f + foot;
}

// The explicit length 8 is needed because the literal holds zero bytes; built from the bare
// pointer, the string would stop after the version's first byte.
std::string header() { return std::string("VUIX\x01\x00\x00\x00", 8); }

TEST(RunFormat, GoldenLayoutOfASmallRun) {
  TempDir dir;
  std::string path = writeGolden(dir);
  EXPECT_EQ(HexBytes(ReadBytes(path)), kGolden);
  // The writer works under the .tmp name, so a successful run must leave just the final file.
  EXPECT_FALSE(Exists(path + ".tmp"));

  auto run = OpenRun(path, 9);
  ASSERT_OK(run);
  const Meta& m = (*run)->meta();
  EXPECT_EQ(m.Entries, 3u);
  EXPECT_EQ(m.Tombstones, 1u);
  EXPECT_EQ(m.Watermark, 7);
  EXPECT_EQ(m.Inputs, (std::vector<uint64_t>{5, 3}));
  EXPECT_EQ(m.Blocks, 1u);
  // The sequence number is the 9 given to OpenRun; the golden bytes hold no field for it.
  EXPECT_EQ((*run)->seq(), 9u);
  EXPECT_EQ((*run)->Resident(), 64 + 1 + 24);

  // The absent keys fall below the first key, between b and c, and above the last key. A deleted
  // key must come back as Tombstone rather than Absent, so that callers can tell the two apart.
  struct Case {
    std::string key;
    State state;
    std::string entity;
  } cases[] = {{"a", State::Present, "x1"}, {"b", State::Tombstone, ""}, {"c", State::Present, "y"},
               {"", State::Absent, ""},     {"bb", State::Absent, ""},   {"d", State::Absent, ""}};
  for (const Case& c : cases) {
    auto hit = (*run)->Lookup(c.key);
    ASSERT_OK(hit) << c.key;
    EXPECT_EQ(hit->state, c.state) << c.key;
    EXPECT_EQ(hit->Entity, c.entity) << c.key;
  }
  // ReadBlock returns tombstones as ordinary entries with an empty row id, which is why the block
  // equals the whole input.
  auto block = (*run)->ReadBlock(0);
  ASSERT_OK(block);
  EXPECT_EQ(*block, goldenEntries());
  EXPECT_OK((*run)->Close());
}

TEST(RunFormat, BlocksHoldAtMost256Entries) {
  // These sizes sit just below, at and just above one full block, and 1000 adds a run of several
  // blocks.
  for (int n : {255, 256, 257, 1000}) {
    TempDir dir;
    std::vector<Entry> entries;
    for (int i = 0; i < n; i++) entries.push_back({Key(i), i % 7 == 0 ? "" : Vid(i)});
    std::string path = dir.File("r1.uix");
    auto meta = WriteRun(path, entries, 0, {});
    ASSERT_OK(meta);
    // Rounds up: 255 and 256 entries give 1 block, 257 gives 2 and 1000 gives 4.
    uint32_t wantBlocks = uint32_t((n + 255) / 256);
    EXPECT_EQ(meta->Blocks, wantBlocks) << n;
    auto run = OpenRun(path, 1);
    ASSERT_OK(run);
    ASSERT_EQ((*run)->NumBlocks(), wantBlocks);
    for (size_t b = 0; b < wantBlocks; b++) {
      auto block = (*run)->ReadBlock(b);
      ASSERT_OK(block);
      // Blocks before the last must be full, and the last takes the rest: for n = 1000, block 3
      // holds 1000 - 768 = 232 entries.
      size_t want = b + 1 < wantBlocks ? 256 : size_t(n) - 256 * b;
      EXPECT_EQ(block->size(), want) << n << " block " << b;
    }
    // Looking up all keys covers both sides of each boundary, such as entry 255 at the end of
    // block 0 and entry 256 at the start of block 1.
    for (int i = 0; i < n; i++) {
      auto hit = (*run)->Lookup(Key(i));
      ASSERT_OK(hit);
      EXPECT_EQ(hit->state, i % 7 == 0 ? State::Tombstone : State::Present) << i;
      EXPECT_EQ(hit->Entity, i % 7 == 0 ? "" : Vid(i));
    }
  }
}

TEST(RunFormat, EmptyRunAnswersAbsentWithoutReading) {
  TempDir dir;
  std::string path = dir.File("r4.uix");
  auto meta = WriteRun(path, {}, 0, {});
  ASSERT_OK(meta);
  EXPECT_EQ(meta->Blocks, 0u);
  std::string bytes = ReadBytes(path);
  // Header 8, block count 4, filter length 4, the minimum filter of 512 bits or 64 bytes, input
  // count 4 and footer 60, together 144 bytes. Even an empty run carries a filter.
  ASSERT_EQ(bytes.size(), 8u + 4 + 4 + 64 + 4 + 60);
  // The footer starts 60 bytes before the end and its 4-byte magic comes first. With no blocks,
  // the index follows the 8-byte header at once.
  EXPECT_EQ(LoadU64(bytes.data() + bytes.size() - 60 + 4), 8u);  // indexPos
  EXPECT_EQ(LoadU32(bytes.data() + 8), 0u);                        // block count
  ReadCounter reads;
  auto run = OpenRun(path, 4);
  ASSERT_OK(run);
  // Opening reads the file, so the counter is cleared afterwards to count the lookups alone.
  reads.reset();
  for (int i = 0; i < 100; i++) {
    auto hit = (*run)->Lookup(Key(i));
    ASSERT_OK(hit);
    EXPECT_EQ(hit->state, State::Absent);
  }
  EXPECT_EQ(reads.reads(), 0);
}

TEST(RunFormat, BloomNegativesAndKeysBelowTheFirstBlockReadNothing) {
  TempDir dir;
  std::vector<Entry> entries;
  // Storing just the even numbers gives 10000 entries and leaves a gap after each key, so the odd
  // keys can serve as absent ones inside the run's range.
  for (int i = 0; i < 20000; i += 2) entries.push_back({Key(i), Vid(i)});
  std::string path = dir.File("r1.uix");
  ASSERT_OK(WriteRun(path, entries, 0, {}));
  struct accessCase {
    RunAccess access;
    int64_t presentReads;  // positioned reads of a lookup that finds its key
  } cases[] = {{RunAccess::PositionedReads, 1}, {RunAccess::Mapped, 0}};
  for (const accessCase& c : cases) {
    SCOPED_TRACE(c.access == RunAccess::Mapped ? "mapped" : "positioned reads");
    ReadCounter reads;
    auto run = OpenRun(path, 1, c.access);
    ASSERT_OK(run);

    // Absent keys interleaved with the present ones: only Bloom false positives read a block.
    int64_t lookups = 0;
    reads.reset();
    // Nearly all of these keys lie between two stored keys, so the block index cannot rule them
    // out and the filter has to.
    for (int i = 1; i < 20000; i += 2) {
      auto hit = (*run)->Lookup(Key(i));
      ASSERT_OK(hit);
      ASSERT_EQ(hit->state, State::Absent);
      lookups++;
    }
    // With 10000 lookups the bound is 500 reads, while a 1% false positive rate gives about 100.
    // The slack keeps the test steady if the rate shifts a little.
    EXPECT_LT(reads.reads(), lookups / 20);  // about 1% with 10 bits per key and 6 probes

    reads.reset();
    // All three sort below Key(0), the third because a proper prefix sorts before the longer
    // string. No block can hold such a key, so no read is made even if the filter were to let it
    // pass. The length 1 keeps the zero byte in the second key.
    for (std::string key : {std::string(""), std::string("\x00", 1), Key(0).substr(0, 5)}) {
      auto hit = (*run)->Lookup(key);
      ASSERT_OK(hit);
      EXPECT_EQ(hit->state, State::Absent);
    }
    EXPECT_EQ(reads.reads(), 0);

    // A present key costs one positioned read of one block, none from the mapping.
    reads.reset();
    auto hit = (*run)->Lookup(Key(5000));
    ASSERT_OK(hit);
    EXPECT_EQ(hit->state, State::Present);
    EXPECT_EQ(hit->Entity, Vid(5000));
    EXPECT_EQ(reads.reads(), c.presentReads);

    // Read errors are returned unchanged; the mapping makes none.
    reads.fail(EIO);
    // This repeats a key that was just found. Seeing the error with positioned reads shows that
    // the block is read again rather than served from memory.
    hit = (*run)->Lookup(Key(5000));
    if (c.access == RunAccess::Mapped) {
      ASSERT_OK(hit);
      EXPECT_EQ(hit->Entity, Vid(5000));
    } else {
      ASSERT_FALSE(hit.has_value());
      EXPECT_EQ(hit.error().Errno(), EIO);
      // An I/O failure must stay distinct from corruption, since it says nothing about the bytes
      // in the file.
      EXPECT_FALSE(hit.error().Is(ErrCorrupt));
    }
  }
}

// Order must be strictly ascending: the first case shows that an equal key is refused as well as a
// smaller one. The message escapes the keys, so the newline in the second case appears as \n.
TEST(RunWriter, EntriesOutOfOrderLeaveNoFile) {
  struct Case {
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {{{"a", "1"}, {"b", "2"}, {"b", "3"}}, "uniqidx: entries out of order (\"b\" after \"b\")"},
      {{{"b", "1"}, {"a\n", "2"}}, "uniqidx: entries out of order (\"a\\n\" after \"b\")"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("r1.uix");
    auto meta = WriteRun(path, c.entries, 0, {});
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().message(), c.want);
    // Neither name may remain after the failure, or a partial run could be mistaken for a finished
    // one.
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".tmp"));
  }
}

TEST(RunWriter, FailedCreationIsReturnedUnchanged) {
  TempDir dir;
  std::string path = dir.File("r1.uix");
  std::filesystem::create_directory(path + ".tmp");  // the temporary name cannot be a file
  auto meta = WriteRun(path, goldenEntries(), 0, {});
  ASSERT_FALSE(meta.has_value());
  // Opening a directory for writing fails with EISDIR, and the caller must see that errno.
  EXPECT_EQ(meta.error().Errno(), EISDIR);
  EXPECT_FALSE(Exists(path));
}

// ---- corruption --------------------------------------------------------------------------

struct OpenCase {
  std::string name;
  // Edits a fresh copy of the golden file in place. std::function lets plain lambdas and those
  // capturing an offset share one table.
  std::function<void(std::string&)> change;
  std::string want;  // text after the path; empty = opens
};

TEST(RunCorruption, EveryFaultAtOpenHasItsMessage) {
  // The golden file is 202 bytes long, so its footer starts at 142. Inside it, the positions are
  // at +4, +12 and +20, the counters at +28, +36 and +44, and the checksum at +52.
  constexpr size_t kFooter = 202 - 60;
  auto setU64 = [](size_t at, uint64_t v) {
    return [at, v](std::string& f) { StoreU64(f.data() + at, v); };
  };
  // XOR with a nonzero constant changes the byte whatever it held, so a flip cannot leave the file
  // intact.
  auto flip = [](size_t at) { return [at](std::string& f) { f[at] = char(f[at] ^ 0x5a); }; };
  // The index starts at 32, the filter at 54 and the meta section at 122, so 31, 53 and 143 each
  // miss a limit by one. 67 bytes is one short of header plus footer. A changed position also
  // breaks the checksum, yet the expected message is about offsets, so that check must come first.
  std::vector<OpenCase> cases = {
      {"67 bytes", [](std::string& f) { f.resize(67); }, "is too short"},
      {"empty file", [](std::string& f) { f.clear(); }, "is too short"},
      {"version 2", [](std::string& f) { f[4] = 2; }, "has a bad header"},
      {"leading magic", flip(0), "has a bad header"},
      {"reserved bytes", [](std::string& f) { f[6] = 1, f[7] = char(0xff); }, ""},
      {"footer magic", flip(kFooter), "has a bad footer"},
      {"closing magic", flip(201), "has a bad footer"},
      {"indexPos below the header", setU64(kFooter + 4, 4), "footer offsets"},
      {"indexPos inside the footer", setU64(kFooter + 4, 143), "footer offsets"},
      {"bloomPos below indexPos", setU64(kFooter + 12, 31), "footer offsets"},
      {"metaPos below bloomPos", setU64(kFooter + 20, 53), "footer offsets"},
      {"index byte", flip(40), "trailer checksum"},
      {"bloom byte", flip(70), "trailer checksum"},
      {"meta byte", flip(130), "trailer checksum"},
      {"entries field", flip(kFooter + 28), "trailer checksum"},
      {"tombstones field", flip(kFooter + 36), "trailer checksum"},
      {"watermark field", flip(kFooter + 44), "trailer checksum"},
      {"checksum field", flip(kFooter + 52), "trailer checksum"},
  };
  TempDir dir;
  std::string good = ReadBytes(writeGolden(dir));
  // The offsets in the table are absolute, so a change in the golden size has to stop the test
  // here.
  ASSERT_EQ(good.size(), 202u);
  for (const OpenCase& c : cases) {
    std::string bad = good;
    c.change(bad);
    std::string path = dir.File("r1.uix");
    WriteBytes(path, bad);
    auto run = OpenRun(path, 1);
    if (c.want.empty()) {
      EXPECT_OK(run) << c.name;
      continue;
    }
    ASSERT_FALSE(run.has_value()) << c.name;
    EXPECT_TRUE(run.error().Is(ErrCorrupt)) << c.name;
    EXPECT_EQ(run.error().message(), "uniqidx: run is corrupt: " + path + " " + c.want) << c.name;
  }
}

TEST(RunCorruption, TrailerSectionsThatDoNotParse) {
  std::string key = "k";
  // The entry takes 18 bytes: key length 1, the key, offset 8, body length 4 and entry count 1.
  std::string entryIndex;  // one index entry for a block at offset 8
  PutUvarint(entryIndex, 1);
  entryIndex += "k";
  PutU64(entryIndex, 8);
  PutU32(entryIndex, 4);
  PutU32(entryIndex, 1);
  std::string bloom;
  PutU32(bloom, 64);
  // With all bits set the filter rejects no key, so the lookup of k below reaches the block.
  bloom.append(64, '\xff');
  std::string one;
  PutU32(one, 1);
  // The length is one above kMaxIndexKey.
  std::string hugeKey = one;
  PutUvarint(hugeKey, 1048577);
  hugeKey += "k";
  // Declares five key bytes but supplies two.
  std::string shortKey = one;
  PutUvarint(shortKey, 5);
  shortKey += "kk";
  // Ends after the offset 8 and the body length 4, before the entry count. The error expected for
  // it names bloom, the section after the index.
  std::string noLength = one;
  PutUvarint(noLength, 1);
  noLength += "k";
  PutU64(noLength, 8);
  PutU32(noLength, 4);
  // One byte above the 1 GiB limit, with no filter bytes behind it.
  std::string hugeBloom = one + entryIndex;
  PutU32(hugeBloom, 1073741825);
  std::string shortBloom = one + entryIndex;
  PutU32(shortBloom, 64);
  shortBloom.append(10, '\xff');

  struct Case {
    std::string name;
    std::string trailer;
    std::string want;  // "" = ErrCorrupt itself
  } cases[] = {
      {"no block count", "", "index"},
      {"key longer than 1 MiB", hugeKey, "index key"},
      {"key bytes missing", shortKey, "index key"},
      {"block offset missing", one + std::string("\x01k\x08\x00\x00", 5), ""},
      {"body length and count missing", noLength, "bloom"},
      {"no bloom length", one + entryIndex, "bloom"},
      {"bloom longer than 1 GiB", hugeBloom, "bloom"},
      {"bloom bytes missing", shortBloom, "bloom"},
  };
  // The one block the index entries point at: k -> v.
  std::string blockBody = std::string("\x01k\x01v", 4);
  std::string blocks = header();
  PutU32(blocks, 1);
  PutU32(blocks, 4);
  PutU32(blocks, crc(blockBody));
  blocks += blockBody;
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.File("r2.uix");
    // craft makes the footer checksum match, so open gets past it and the error comes from parsing
    // the section itself.
    WriteBytes(path, craft(blocks, c.trailer));
    auto run = OpenRun(path, 2);
    ASSERT_FALSE(run.has_value()) << c.name;
    EXPECT_TRUE(run.error().Is(ErrCorrupt)) << c.name;
    // A trailer that ends inside a block offset yields the bare ErrCorrupt text, with no path or
    // section name.
    std::string want = c.want.empty() ? "uniqidx: run is corrupt"
                                      : "uniqidx: run is corrupt: " + path + " " + c.want;
    EXPECT_EQ(run.error().message(), want) << c.name;
  }

  // The meta section is read leniently: missing inputs are left out.
  struct MetaCase {
    std::string meta;
    std::vector<uint64_t> want;
  } metas[] = {{"", {}}, {std::string("\x05\x00\x00\x00", 4), {}}, {"", {}}};
  // Declares five inputs but holds two whole ones and three stray bytes. The two are kept and the
  // partial one is dropped.
  metas[2].meta = std::string("\x05\x00\x00\x00", 4);
  PutU64(metas[2].meta, 11);
  PutU64(metas[2].meta, 10);
  metas[2].meta += "abc";
  metas[2].want = {11, 10};
  for (const MetaCase& m : metas) {
    std::string path = dir.File("r3.uix");
    std::string trailer = one + entryIndex + bloom + m.meta;
    // The filter starts after the block count and the index entry, at 4 + 18 = 22. The meta
    // section starts 68 bytes later, past the filter's length field and its 64 bytes.
    WriteBytes(path, craft(blocks, trailer, 4 + entryIndex.size(), 4 + entryIndex.size() + 68));
    auto run = OpenRun(path, 3);
    ASSERT_OK(run);
    EXPECT_EQ((*run)->meta().Inputs, m.want);
    auto hit = (*run)->Lookup("k");
    ASSERT_OK(hit);
    EXPECT_EQ(hit->Entity, "v");
  }
}

TEST(RunCorruption, BlockFaultsShowAtTheFirstRead) {
  TempDir dir;
  std::string good = ReadBytes(writeGolden(dir));
  struct Case {
    std::string name;
    size_t at;
  } cases[] = {{"header count", 8}, {"header length", 12}, {"header crc", 17}, {"body key", 21},
               {"body row id", 24}};
  for (const Case& c : cases) {
    std::string bad = good;
    // The five offsets hit the block's header and body, none of which the trailer checksum covers.
    // For example, flipping this bit at 12 turns the body length from 12 into 44.
    bad[c.at] = char(bad[c.at] ^ 0x20);
    std::string path = dir.File("r5.uix");
    WriteBytes(path, bad);
    auto run = OpenRun(path, 5);
    // Open succeeds because it does not verify blocks; the damage shows when the block is first
    // read.
    ASSERT_OK(run) << c.name;
    auto hit = (*run)->Lookup("a");
    ASSERT_FALSE(hit.has_value()) << c.name;
    EXPECT_EQ(hit.error().message(), "uniqidx: run is corrupt: " + path + " block 0") << c.name;
    EXPECT_TRUE(hit.error().Is(ErrCorrupt));
    auto block = (*run)->ReadBlock(0);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error().message(), hit.error().message());
  }

  // A checksummed body that does not decode, and an index entry pointing outside the blocks.
  std::string body = std::string("\x01" "a\x01x\x05" "b", 6);  // second key runs past the body
  std::string blocks = header();
  // The count 2, the length 6 and the CRC all agree with the body, so at offset 8 nothing but
  // decoding can fail.
  PutU32(blocks, 2);
  PutU32(blocks, uint32_t(body.size()));
  PutU32(blocks, crc(body));
  blocks += body;
  // The blocks end at 8 + 12 + 6 = 26. Offset 8 fits exactly, 9 would end at 27, one byte into the
  // trailer, and 1 << 40 lies far past the file.
  for (uint64_t offset : {uint64_t(8), uint64_t(9), uint64_t(1) << 40}) {
    std::string trailer;
    PutU32(trailer, 1);
    PutUvarint(trailer, 1);
    trailer += "a";
    PutU64(trailer, offset);
    PutU32(trailer, uint32_t(body.size()));
    PutU32(trailer, 2);
    size_t bloomOff = trailer.size();
    PutU32(trailer, 0);  // no filter: every key may be present
    size_t metaOff = trailer.size();
    PutU32(trailer, 0);
    std::string path = dir.File("r6.uix");
    WriteBytes(path, craft(blocks, trailer, bloomOff, metaOff));
    auto run = OpenRun(path, 6);
    ASSERT_OK(run);
    // The block's first key a sorts before b, so the index sends this lookup to block 0.
    auto hit = (*run)->Lookup("b");
    ASSERT_FALSE(hit.has_value());
    EXPECT_TRUE(hit.error().Is(ErrCorrupt));
    // A body that fails to decode gives the bare ErrCorrupt, while a wrong offset gives an error
    // naming the path and block.
    std::string want = offset == 8 ? "uniqidx: run is corrupt"
                                   : "uniqidx: run is corrupt: " + path + " block 0";
    EXPECT_EQ(hit.error().message(), want) << offset;
  }
}

// Lookups trust a block whose checksum matched once; a merge checks every block it copies,
// so a block damaged later is never rewritten under a fresh checksum.
TEST(RunCorruption, MergesCheckBlocksThatLookupsTrust) {
  TempDir dir;
  std::string path = writeGolden(dir);
  auto run = OpenRun(path, 9);
  ASSERT_OK(run);
  // This lookup has to come first: it verifies block 0, so the merge below meets a block already
  // marked as good.
  ASSERT_OK((*run)->Lookup("a"));
  {
    // Opening with both in and out keeps the existing contents instead of truncating them. The
    // inner scope closes the stream, which flushes the byte before the merge reads the file.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(22);
    f.put('Z');  // the row id x1 of key a becomes Z1, under the same open file
  }
  auto merged = MergeRuns(dir.File("r10.uix"), std::vector<const uniqidx::Run*>{run->get()}, false);
  ASSERT_FALSE(merged.has_value());
  // The error names the damaged source run, not the output being written.
  EXPECT_EQ(merged.error().message(), "uniqidx: run is corrupt: " + path + " block 0");
  EXPECT_FALSE(Exists(dir.File("r10.uix")));
  EXPECT_FALSE(Exists(dir.File("r10.uix.tmp")));
  // ReadBlock checks the checksum again too, although the earlier lookup had accepted this block.
  auto block = (*run)->ReadBlock(0);
  ASSERT_FALSE(block.has_value());
  EXPECT_TRUE(block.error().Is(ErrCorrupt));
}

// Each part is written as a 4-byte little-endian length in bytes followed by its text, and the
// flag lowers A to Z while other bytes pass unchanged.
TEST(FoldKey, FramesAndFoldsAsciiOnly) {
  auto fold = [](std::vector<std::string_view> v, bool ci) { return HexBytes(FoldKey(v, ci)); };
  EXPECT_EQ(fold({"AbC"}, true), "03 00 00 00 61 62 63");
  EXPECT_EQ(fold({"AbC"}, false), "03 00 00 00 41 62 43");
  EXPECT_EQ(fold({"\xc3\x89"}, true), "02 00 00 00 c3 89");  // É stays as it is
  // Both lists join to abc; the length prefixes, 2 and 1 against 1 and 2, keep their keys apart.
  EXPECT_NE(FoldKey(std::vector<std::string_view>{"ab", "c"}, false),
            FoldKey(std::vector<std::string_view>{"a", "bc"}, false));
  // An empty part still adds its four zero length bytes, so it is not lost from the key.
  EXPECT_EQ(fold({"", "Z"}, true), "00 00 00 00 01 00 00 00 7a");
}

}  // namespace
}  // namespace vorn::uniqidx
