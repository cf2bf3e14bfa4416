// Segment and pack files: the store's immutable column files. A segment holds one channel's
// rows in checksummed Zstandard blocks with an index for pruning (entity, ts, value range,
// Bloom filter); a pack holds the segments of one part with its entities, postings and directory.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/str_hash.h"
#include "record/record.h"

namespace vorn::segment {

using record::Kind;
using record::Value;

// Every structural, length or checksum fault of a segment or pack file.
inline const Error ErrCorrupt = Error::Sentinel("segment: corrupt file");
inline const Error ErrOutOfOrder = Error::Sentinel("segment: rows not sorted by (entity, ts)");

constexpr uint8_t CurrentVersion = 8;      // segment version written
constexpr uint8_t CurrentPackVersion = 6;  // pack version written

// One stored row of a channel.
struct Row {
  std::string Entity;
  int64_t TS = 0;
  Value Val;
  friend bool operator==(const Row&, const Row&) = default;
};

struct Meta {
  uint32_t Table = 0;
  uint32_t Channel = 0;
  record::Kind Kind = record::KindF64;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// An inclusive int64 interval. Lists handed to readers are sorted by Lo.
struct I64Range {
  int64_t Lo = 0;
  int64_t Hi = 0;
  friend bool operator==(const I64Range&, const I64Range&) = default;
};

// One value posting: the hash of a text value and a block (0-based) of the channel holding it.
struct Posting {
  uint64_t Hash = 0;
  uint32_t Block = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// Encoding of a pack directory entry.
enum ChanEnc : uint8_t {
  EncPlain = 0,      // the segment image as it is
  EncZstdFrame = 1,  // the segment image as one Zstandard frame of RawLen bytes
};

// A channel entry as stored, to copy it into another pack without decoding.
struct RawChannel {
  record::Kind Kind = record::KindF64;
  ChanEnc Enc = EncPlain;
  uint64_t RawLen = 0;
  std::string_view Data;  // a view of the source pack's mapping
};

// FNV-1a 64 of a text value: postings, Bloom probes and the SQL layer's pruning.
uint64_t HashValue(std::string_view s);
// An int64 whose signed order is the numeric order of the float (NaN with a clear sign bit
// lies above +Inf). Float block value ranges and float pruning ranges use these keys.
inline int64_t F64OrderKey(double v) {
  int64_t bits;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, sizeof bits);
  return bits < 0 ? bits ^ INT64_C(0x7fffffffffffffff) : bits;
}

// What a pruning hint is tested against; the segment Reader is its implementation.
class PruneSource {
 public:
  virtual ~PruneSource() = default;
  // False only when no block can hold the text (Bloom filters).
  virtual bool AnyBlockMayContainStr(std::string_view s) const = 0;
  // False only when every block's value range misses every range.
  virtual bool OverlapsRanges(std::span<const I64Range> ranges) const = 0;
};

// The output a segment writer appends to.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// A sink collecting bytes in memory (a stand-alone segment image).
class StringSink : public Sink {
 public:
  Error Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return {};
  }
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

namespace detail {
// One block index entry.
struct BlockInfo {
  std::string firstEntity, lastEntity;
  int64_t minTS = 0, maxTS = 0;
  uint64_t offset = 0;  // from the segment's first byte
  uint64_t length = 0;  // stored bytes
  uint64_t rawLen = 0;  // body bytes after decompression, CRC included
  uint32_t count = 0;   // rows
  int64_t minVal = 0, maxVal = 0;
  bool hasVal = false;
  std::string_view bloom;  // empty: no filter; a view of the image
};
}  // namespace detail

struct DecodedBlock;
class BlockObserver;

// Writes one segment to a sink: rows sorted by (entity, ts), cut into blocks. Belongs to one
// task.
class Writer {
 public:
  // blockRows <= 0 means 8192. Nothing is written until the first block is flushed.
  Writer(Sink& out, Meta meta, int blockRows);

  // When on, every flushed text block adds one posting per distinct value.
  void SetIndexed(bool on) { indexed_ = on; }
  // Tells o of every block this writer flushes from now on (not of blocks AppendBlocks copies
  // in: their own writer told its observer). o must outlive the writer's flushes.
  void SetBlockObserver(BlockObserver* o);
  Error Append(const Row& row) { return Append(row.Entity, row.TS, row.Val); }
  Error Append(std::string_view entity, int64_t ts, const Value& v);
  // Appends rows of one entity as Append would one by one: ts[i] with nums[i] (a float's bits
  // for KindF64, the integer for KindI64) or, for texts, strs[i]; the other may be null.
  Error AppendRun(std::string_view entity, std::span<const int64_t> ts, const uint64_t* nums,
                  const std::string_view* strs);
  // Ends the block being filled now, before it holds blockRows rows (nothing when it is
  // empty): a writer that knows its rows may cut blocks where readers profit from it.
  Error CutBlock() {
    if (sealed_) return Errorf("segment: writer already sealed");
    return flushBlock();
  }
  // Gives back the memory of the block buffers (they grow again with the next rows); only at a
  // block's end (CutBlock). Pieces encoded in parallel wait for their join with their blocks
  // and index alone.
  void ReleaseBuffers();
  // Appends the blocks that `piece`, a writer of the same table, channel and kind, flushed
  // into `pieceBytes` (everything it wrote, its header first), with their index entries and
  // postings, as if its rows had been appended here. Both must be at a block's end (no row
  // held: CutBlock); piece's rows come after this writer's. Blocks of a segment are
  // independent, so pieces encoded on several threads and appended in order give the bytes
  // one writer would have written, given the same cuts. The piece takes no rows afterwards.
  Error AppendBlocks(Writer& piece, std::string_view pieceBytes);
  // Flushes the last block and writes the index and tail (PackWriter::EndChannel does this
  // for pack channels). Returns the bytes the segment occupies, 0 when no row was appended
  // (then nothing was written at all). The writer takes no rows afterwards.
  Result<uint64_t> Seal();
  std::span<const Posting> Postings() const { return postings_; }
  const Meta& meta() const { return meta_; }

 private:
  Error flushBlock();
  void tellObserver();
  void valueRange(detail::BlockInfo& bi) const;
  void textBlock(std::string& col);

  Sink& out_;
  Meta meta_;
  size_t blockRows_;
  uint64_t offset_ = 0;
  std::string header_;
  bool started_ = false;
  bool any_ = false;
  bool sealed_ = false;
  bool indexed_ = false;
  std::string lastEntity_;
  int64_t lastTS_ = 0;
  // The block being filled, column by column; slots are reused from block to block.
  size_t n_ = 0;
  std::vector<std::string> entNames_;  // the block's entities, one per run
  std::vector<uint32_t> entRuns_;      // rows of each run
  std::vector<int64_t> ts_;
  std::vector<double> f64_;
  std::vector<int64_t> i64_;
  std::vector<std::string> strs_;
  std::vector<detail::BlockInfo> index_;
  std::vector<std::string> blooms_;  // one per block, empty without a filter
  std::vector<Posting> postings_;
  // Scratch reused by every flush.
  std::string body_, col_, frame_;
  absl::flat_hash_set<std::string_view> distinct_;
  BlockObserver* observer_ = nullptr;
  std::shared_ptr<DecodedBlock> observed_;  // the block shown to observer_
};

// One run of equal entities in a decoded block: the rows from the previous run's End (0 for
// the first run) up to, not including, End.
struct EntityRun {
  std::string_view Entity;
  uint32_t End = 0;
};

// One decoded block as parallel columns. Reused across Block calls it keeps its buffers, so
// decoding allocates nothing per row once warm. Entities and text values are views of the
// block's bytes in this object's own buffers (also for uncompressed versions, whose block is
// copied out of the image): valid until the next Block call into this object, also after the
// reader is closed. Not copyable.
struct DecodedBlock {
  DecodedBlock() = default;
  DecodedBlock(const DecodedBlock&) = delete;
  DecodedBlock& operator=(const DecodedBlock&) = delete;

  Kind kind = record::KindF64;
  std::vector<std::string_view> Entities;  // sorted, as the rows are; empty when compact
  // A compact block (Reader::CompactBlock) keeps its entity column only as runs, in row
  // order, and no per-row list; a block of Reader::Block leaves Runs empty.
  std::vector<EntityRun> Runs;
  bool compact = false;
  std::vector<int64_t> TS;
  std::vector<double> F64;             // KindF64
  std::vector<int64_t> I64;            // KindI64
  std::vector<std::string_view> Strs;  // KindString, KindBytes

  size_t size() const { return TS.size(); }
  // Row i's value into v (reusing v's string buffer).
  void ValueInto(size_t i, Value& v) const;
  Value ValueAt(size_t i) const {
    Value v;
    ValueInto(i, v);
    return v;
  }
  // Rows [first, last) of the entity (rows are sorted by entity); either form.
  std::pair<size_t, size_t> EntityRows(std::string_view entity) const;
  // f(entity, first, last) for every run of equal entities in row order; either form.
  template <class F>
  void ForEachRun(F&& f) const {
    if (compact) {
      uint32_t first = 0;
      for (const EntityRun& r : Runs) {
        f(r.Entity, size_t(first), size_t(r.End));
        first = r.End;
      }
      return;
    }
    for (auto run = Entities.begin(); run != Entities.end();) {
      auto next = std::upper_bound(run, Entities.end(), *run);
      f(*run, size_t(run - Entities.begin()), size_t(next - Entities.begin()));
      run = next;
    }
  }

  // Buffers the views may point into.
  std::string scratch;
  std::vector<std::string> ownedEntities, ownedStrs;
  std::vector<std::string_view> dict;
  std::string runNames;  // the names of Runs, one after the other
};

// What a writer tells of each block it flushes, before compressing it: the block as a compact
// block of entity runs and timestamps, without values (as Reader::CompactTSBlock decodes it).
// The block's views are valid during the call only.
class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  virtual void Flushed(const DecodedBlock& b) = 0;
};

// A block's entity and ts span.
struct BlockSpan {
  std::string_view FirstEntity, LastEntity;
  int64_t MinTS = 0, MaxTS = 0;
};

// One parsed segment, over a mapped stand-alone file, bytes inside a pack, or a buffer it
// owns. Read-only once parsed; any number of tasks may use it at once.
class Reader : public PruneSource {
 public:
  // Maps a stand-alone segment file whole.
  static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  // A reader over bytes owned elsewhere (they must outlive the reader).
  static Result<std::unique_ptr<Reader>> FromView(std::string_view image);
  // A reader owning its image (a decompressed pack channel).
  static Result<std::unique_ptr<Reader>> FromOwned(std::string image);
  // A reader over the segment at byte `offset` of the open file fd, `image` being those bytes
  // mapped: header, index and blocks are read from fd with exact reads rather than through
  // page faults on the mapping (a fault on a cold file reads the device's whole read-ahead
  // window around it). fd and the mapping must outlive the reader.
  static Result<std::unique_ptr<Reader>> FromFile(std::string_view image, int fd, uint64_t offset);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Unmaps and closes a file reader; a second Close does nothing. Not to be used afterwards.
  Error Close();

  const segment::Meta& Meta() const { return meta_; }
  uint8_t version() const { return ver_; }
  std::string_view image() const { return data_; }
  size_t NumBlocks() const { return idx_.size(); }
  uint64_t NumRows() const;
  BlockSpan Span(size_t i) const;
  uint32_t BlockRows(size_t i) const { return idx_[i].count; }
  // The block's value range (float blocks in F64OrderKey keys), none without one.
  std::optional<I64Range> BlockValRange(size_t i) const;
  // Block i's Bloom filter bytes (a view of the image), empty without a filter.
  std::string_view BlockBloom(size_t i) const { return idx_[i].bloom; }
  // The Bloom probe of block i; true when the block has no filter.
  bool BlockMayContainStr(size_t i, std::string_view s) const;
  // First block whose last entity is not below the target; NumBlocks() when none.
  size_t SearchBlock(std::string_view entity) const;
  // Smallest minTS and largest maxTS; none without blocks.
  std::optional<I64Range> TSRange() const { return tsRange_; }
  bool OverlapsTS(int64_t from, int64_t to) const;
  // Whether block i's value range meets some of the sorted ranges (true without a range).
  bool BlockMeetsRanges(size_t i, std::span<const I64Range> ranges) const;

  // Decodes block i into out; a block number past the index is ErrCorrupt.
  Error Block(size_t i, DecodedBlock& out) const;
  // The same as a compact block (entity runs, no per-row entity list) that keeps no copy of
  // the block's bytes for number kinds: the form long-lived caches hold.
  Error CompactBlock(size_t i, DecodedBlock& out) const;
  // A compact block without its values (entity runs and timestamps, the value lists left
  // empty), for readers of timestamps only. The whole block is still decompressed and its
  // checksum checked: a block is one frame under one CRC.
  Error CompactTSBlock(size_t i, DecodedBlock& out) const;
  // Asks the kernel to read the stored bytes of these blocks ahead (neighbouring blocks as one
  // range); a hint only, for a reader about to decode them.
  void AdviseBlocks(std::span<const size_t> blocks) const;

  using TSValueFn = absl::FunctionRef<Error(int64_t ts, const Value& v)>;
  using EntityValueFn = absl::FunctionRef<Error(std::string_view entity, const Value& v)>;
  using EntityFn = absl::FunctionRef<Error(std::string_view entity)>;
  using RowFn = absl::FunctionRef<Error(const Row& row)>;

  // Rows of one entity with ts in [from, to]. Blocks whose value range meets none of the
  // ranges are passed over and counted in *skipped (when given).
  Error ScanPruned(std::string_view entity, int64_t from, int64_t to,
                   std::span<const I64Range> ranges, int64_t* skipped, TSValueFn fn) const;
  Error Scan(std::string_view entity, int64_t from, int64_t to, TSValueFn fn) const {
    return ScanPruned(entity, from, to, {}, nullptr, fn);
  }
  // Rows of any entity whose int64 value lies in one of the ranges.
  Error ScanRanges(std::span<const I64Range> ranges, int64_t* skipped, EntityValueFn fn) const;
  // Each run of equal entities among rows with ts in [from, to], once per block.
  Error EachEntityTS(int64_t from, int64_t to, EntityFn fn) const;
  Error ScanAll(RowFn fn) const;

  bool AnyBlockMayContainStr(std::string_view s) const override;
  bool OverlapsRanges(std::span<const I64Range> ranges) const override;

  // Blocks this reader has decoded so far.
  uint64_t DecodedBlocks() const { return decoded_.load(std::memory_order_relaxed); }

 private:
  Reader() = default;
  Error parse();
  // The stored bytes of block i: a view of the image, or read from the file into buf the
  // first time (the mapping could fault in a whole read-ahead window for it).
  Result<std::string_view> storedBlock(size_t i, std::string& buf) const;
  // Columns a decode may leave out (left empty): the scans skip what they do not read.
  enum blockColumns : unsigned { colTS = 1, colValues = 2, colAll = colTS | colValues };
  Error decodeBlock(size_t i, DecodedBlock& out, bool compact, unsigned cols = colAll) const;

  int fd_ = -1;
  void* map_ = nullptr;
  size_t mapLen_ = 0;
  std::string owned_;
  std::string_view data_;
  // A reader from FromFile or Open reads from this descriptor (owned only when fd_ is set) at
  // fileOff_ + a position in the image.
  int readFd_ = -1;
  uint64_t fileOff_ = 0;
  std::string indexBytes_;  // the index read from the file, kept while Bloom filters view it
  std::unique_ptr<std::atomic<uint64_t>[]> readOnce_;  // a file reader's blocks read once, one bit each
  segment::Meta meta_;
  uint8_t ver_ = 0;
  std::vector<detail::BlockInfo> idx_;
  std::optional<I64Range> tsRange_;  // of every block in idx_, found while parsing it
  mutable std::atomic<uint64_t> decoded_{0};
};

// Blocks decoded by every reader of the process.
uint64_t TotalDecodedBlocks();

// Writes one pack through path + ".tmp", renamed into place by Close. Belongs to one task.
class PackWriter {
 public:
  static Result<std::unique_ptr<PackWriter>> Create(const std::string& path, uint32_t table);
  ~PackWriter();  // an unfinished pack is discarded
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Starts the next channel; the writer stays valid until EndChannel.
  Result<Writer*> Channel(uint32_t channel, Kind kind, int blockRows, bool indexed);
  // Adds an entity to the pack's entity list (the engine calls it for every appended row).
  void NoteEntity(std::string_view entity);
  Error EndChannel();
  // Copies a stored channel entry unchanged.
  Error AddRawChannel(uint32_t channel, const RawChannel& raw, std::span<const Posting> postings);
  size_t Channels() const { return dir_.size(); }
  // The pack's row records: bytes of the engine's own layout, kept under a checksum of their
  // own and read back whole by PackReader::Records. Set before Close; empty writes none.
  void SetRecords(std::string bytes) { records_ = std::move(bytes); }
  // The channels written so far read back from the temporary file, each a reader over a view
  // of one mapping that the returned readers share (and keep). No channel may be current.
  Result<std::vector<std::pair<uint32_t, std::shared_ptr<const Reader>>>> ReadBack();
  // Writes the shared sections and tail, syncs, renames over the path, syncs the directory.
  Error Close();
  // Closes and removes the temporary file, reporting nothing.
  void Discard();

  class FileSink;

 private:
  struct Entry {
    uint32_t channel;
    Kind kind;
    uint64_t offset, length, rawLen;
    ChanEnc enc;
  };
  PackWriter() = default;

  std::string path_;
  std::unique_ptr<FileSink> file_;
  uint32_t table_ = 0;
  uint64_t pos_ = 0;
  std::string header_;
  std::vector<Entry> dir_;
  std::unique_ptr<Writer> cur_;
  uint64_t curStart_ = 0;
  absl::flat_hash_set<std::string, StringHash, StringEq> entities_;
  std::string lastNoted_;
  absl::flat_hash_map<uint32_t, std::vector<Posting>> postings_;
  std::string records_;
  bool done_ = false;
};

// A mapped pack. Channels open on demand; the entity list and postings parse on first use.
// Usable by several tasks at once; Close must not race other use.
class PackReader {
 public:
  static Result<std::unique_ptr<PackReader>> Open(const std::string& path);
  ~PackReader();
  PackReader(const PackReader&) = delete;
  PackReader& operator=(const PackReader&) = delete;

  uint32_t table() const { return table_; }
  uint8_t version() const { return ver_; }
  bool Has(uint32_t channel) const { return dir_.contains(channel); }
  // Channel ids in first-seen directory order.
  std::span<const uint32_t> Channels() const { return chans_; }
  // The channel's segment: null when the directory does not list it. Plain channels are
  // views of the mapping (invalid after Close); compressed ones own a decompressed image.
  Result<std::unique_ptr<Reader>> Channel(uint32_t channel) const;
  // The channel's segment image (the bytes of a stand-alone segment file): a view of the
  // mapping, or of `scratch` for a compressed entry; none when not listed.
  Result<std::optional<std::string_view>> ChannelBytes(uint32_t channel, std::string& scratch) const;
  std::optional<RawChannel> ChannelRaw(uint32_t channel) const;
  bool ChannelCompressed(uint32_t channel) const;
  uint64_t ChannelRawLen(uint32_t channel) const;

  // The sorted entity list; null when it does not parse or the reader closed before.
  const std::vector<std::string>* Entities() const;
  std::span<const Posting> Postings(uint32_t channel) const;
  bool HasPostings(uint32_t channel) const;
  // Distinct blocks, ascending, whose postings carry the hash.
  std::vector<uint32_t> ProbeBlocks(uint32_t channel, uint64_t hash) const;
  // The row records the writer stored (PackWriter::SetRecords), read from the file at each
  // call; none when the pack has none (written before they were, or empty). A checksum or
  // length fault is ErrCorrupt.
  Result<std::optional<std::string>> Records() const;

  // Whether this open skipped the footer checksum (already verified for this file).
  bool FooterWasVerified() const { return verifiedAtOpen_; }
  Error Close();

 private:
  struct Entry {
    Kind kind;
    uint64_t offset, length, rawLen;
    ChanEnc enc;
  };
  PackReader() = default;
  Error parse(bool verified);
  void parseEntities() const;
  void parsePostings() const;
  // Bytes [pos, pos + len) of the file, which lies within foot_ from footFrom_ on.
  std::string_view footAt(uint64_t pos, uint64_t len) const;
  // A section's bytes: from foot_, else read into buf; none when closed, empty or unreadable.
  std::optional<std::string_view> section(uint64_t pos, uint64_t len, std::string& buf) const;
  // An entry's stored bytes, read from the file.
  Result<std::string> readStored(const Entry& e) const;

  int fd_ = -1;
  void* map_ = nullptr;
  size_t mapLen_ = 0;
  std::string_view data_;
  uint32_t table_ = 0;
  uint8_t ver_ = 0;
  absl::flat_hash_map<uint32_t, Entry> dir_;
  std::vector<uint32_t> chans_;
  bool verifiedAtOpen_ = false;
  bool closed_ = false;

  // The end of the file from footFrom_ on, read at open: the directory and tail, and the
  // entity list and postings when the read reached them.
  std::string foot_;
  uint64_t footFrom_ = 0;
  uint64_t entPos_ = 0, entLen_ = 0, postPos_ = 0, postLen_ = 0;  // in the file
  uint64_t recPos_ = 0, recLen_ = 0;

  mutable std::once_flag entOnce_, postOnce_;
  mutable std::optional<std::vector<std::string>> entities_;
  mutable absl::flat_hash_map<uint32_t, std::vector<Posting>> postings_;
};

// Gives the stand-alone segment file at path the table and channel ids of another table, its
// kind kept: the header (and, when the header's length changes, the block offsets of the index)
// and the index checksum are rewritten, the stored blocks keep their bytes. A file whose
// structure or index checksum is damaged is refused with ErrCorrupt and left as it was.
Error RewriteHeaderIDs(const std::string& path, uint32_t table, uint32_t channel);

inline Result<std::unique_ptr<PackWriter>> NewPackWriter(const std::string& path, uint32_t table) {
  return PackWriter::Create(path, table);
}
inline Result<std::unique_ptr<PackReader>> OpenPack(const std::string& path) {
  return PackReader::Open(path);
}

}  // namespace vorn::segment
