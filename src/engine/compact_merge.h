// The merge of one channel of a compaction step and the cutting of its output into blocks.
// The keep-all merge (time-series packs: every sample kept) picks the inputs holding the
// smallest entity once per entity and then compares only timestamps, handing an input's rows
// on in runs for as long as they come before every other input's next row; on time-ordered
// data an entity's rows in the inputs do not overlap in time, so each input hands its whole
// run at once. The latest-value merge (mutable runs) keeps one row per entity. Either hands
// its rows to a blockPlan, which cuts them where the blocks end and collects them in chunks of
// whole blocks: written at once into the pack's channel (mergeChannelInto), or encoded on
// several threads and appended in order with segment::Writer::AppendBlocks
// (mergeChannelsStreamed). Both give the same bytes.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "engine/engine.h"
#include "engine/limiter.h"
#include "engine/pack_records.h"
#include "engine/store.h"
#include "record/record.h"
#include "segment/segment.h"

namespace vorn::engine {

// Rows per full block of a compacted channel (the writer's default).
inline constexpr size_t kCompactBlockRows = 8192;
// Rows per chunk of the parallel encoding (whole blocks).
inline constexpr size_t kCompactChunkRows = 2 * kCompactBlockRows;
// Rows per full block of a mutable table's channels (rows and key/value tables). Their reads
// are mostly point reads of one row, each of which decodes the block holding the row in every
// column it reads: small blocks keep that decode short, at a small cost to their scans.
inline constexpr size_t kMutableBlockRows = 512;
static_assert(kCompactChunkRows % kMutableBlockRows == 0, "a chunk holds whole blocks");
// Rows per full block of a table's channels.
constexpr size_t blockRowsOf(bool mutableTable) { return mutableTable ? kMutableBlockRows : kCompactBlockRows; }

// One value of a merged row, typed by the channel's kind.
struct heldValue {
  uint64_t num = 0;  // F64 bits or I64
  std::string str;

  void assign(record::Kind kind, const segment::DecodedBlock& b, size_t i) {
    switch (kind) {
      case record::KindF64:
        num = std::bit_cast<uint64_t>(b.F64[i]);
        break;
      case record::KindI64:
        num = uint64_t(b.I64[i]);
        break;
      default:
        str.assign(b.Strs[i]);
    }
  }
  void assign(record::Kind kind, const record::Value& v) {
    if (kind == record::KindF64) {
      num = std::bit_cast<uint64_t>(v.F64);
    } else if (kind == record::KindI64) {
      num = uint64_t(v.I64);
    } else {
      str.assign(v.Str);
    }
  }
  // Equal as the merge drops exact repeats: floats numerically or both NaN, the rest exactly.
  bool same(record::Kind kind, const segment::DecodedBlock& b, size_t i) const {
    switch (kind) {
      case record::KindF64: {
        double x = std::bit_cast<double>(num), y = b.F64[i];
        return x == y || (x != x && y != y);
      }
      case record::KindI64:
        return num == uint64_t(b.I64[i]);
      default:
        return str == b.Strs[i];
    }
  }
};

// Rows of one channel making whole blocks of its output (the last chunk may end inside one):
// entity runs, timestamps, values by kind and the places where a block is cut before it is
// full.
struct rowChunk {
  struct run {
    size_t nameEnd = 0;  // in names
    size_t rowEnd = 0;
  };
  std::string names;  // entity names of the runs, back to back
  std::vector<run> runs;
  std::vector<int64_t> ts;
  std::vector<uint64_t> nums;   // F64 bits or I64
  std::string text;             // text values back to back
  std::vector<size_t> textEnd;  // end of each row's text
  std::vector<size_t> cuts;     // a block ends after this many rows
  size_t rows() const { return ts.size(); }

  std::string_view runEntity(size_t r) const {
    size_t from = r == 0 ? 0 : runs[r - 1].nameEnd;
    return std::string_view(names).substr(from, runs[r].nameEnd - from);
  }

  // Filled by the parallel encoding.
  segment::StringSink image;
  std::unique_ptr<segment::Writer> writer;
  tablecount::sumCollector sums;  // the summaries of its blocks
  Error err;
  std::atomic<bool> encoded{false};
  // Charged against the step's buffer while it waits: the bytes of its rows, then those of its
  // encoded blocks. stream: its channel's place in the step.
  int64_t weight = 0;
  size_t stream = 0;
};

// Writes the chunk's rows into w with its cuts, waiting on lim (when given) per row.
Error replayChunk(const rowChunk& c, record::Kind kind, segment::Writer& w, limiter* lim);

// Cuts the blocks of a channel being compacted. A merge puts the rows of an entity together,
// so an entity whose run is long (at least kLongRun rows here) gets its last kTailRows rows
// as a block of their own, and the block after it starts with the next entity: a read of an
// entity's newest value then decodes that small block rather than a full one shared with its
// neighbours, and a block wholly inside the run (its next block going on with the same
// entity) holds no entity's last row. Shorter runs share blocks, which are otherwise full
// (blockRows rows). The rows are handed to done(chunk) in chunks that end where a block ends,
// once they hold at least chunkRows rows, and the rest at finish().
class blockPlan {
 public:
  static constexpr size_t kTailRows = 64;
  static constexpr int64_t kLongRun = 1024;
  using Done = std::function<Error(std::unique_ptr<rowChunk>)>;

  blockPlan(record::Kind kind, size_t blockRows, size_t chunkRows, Done done);

  // An entity's rows: entity(e), then row or rowValue per row in order, then endEntity().
  Error entity(std::string_view e) {
    ent_.assign(e);
    newRun_ = true;
    rows_ = 0;
    head_ = n_ = 0;
    return {};
  }
  Error row(int64_t ts, const segment::DecodedBlock& b, size_t i) {
    RETURN_IF_ERROR(makeRoom());
    held& h = tail_[(head_ + n_) % kTailRows];
    h.ts = ts;
    h.v.assign(kind_, b, i);
    n_++;
    rows_++;
    return {};
  }
  Error rowValue(int64_t ts, const record::Value& v) {
    RETURN_IF_ERROR(makeRoom());
    held& h = tail_[(head_ + n_) % kTailRows];
    h.ts = ts;
    h.v.assign(kind_, v);
    n_++;
    rows_++;
    return {};
  }
  Error endEntity();
  // Hands on the last chunk (when it holds rows).
  Error finish();

 private:
  struct held {
    int64_t ts = 0;
    heldValue v;
  };

  Error makeRoom() {
    if (n_ < kTailRows) return {};
    // The oldest held row is not among the entity's last ones: write it.
    RETURN_IF_ERROR(push(tail_[head_]));
    head_ = (head_ + 1) % kTailRows;
    n_--;
    return {};
  }
  Error push(const held& h);
  Error cutBlock();
  Error boundary();

  record::Kind kind_;
  size_t blockRows_, chunkRows_;
  Done done_;
  std::unique_ptr<rowChunk> chunk_;
  std::string ent_;
  bool newRun_ = true;      // the next row starts a run of its chunk (a new entity or chunk)
  int64_t rows_ = 0;        // rows of ent_ so far
  std::vector<held> tail_;  // a ring of ent_'s last rows not yet written
  size_t head_ = 0, n_ = 0;
  size_t fill_ = 0;  // rows of the output's current block
};

// One channel of a compaction step: its inputs in input order and the rows it was merged into.
struct chanMerge {
  uint32_t table = 0;
  uint32_t channel = 0;
  record::Kind kind = record::KindF64;
  bool indexed = false;
  size_t blockRows = kCompactBlockRows;  // rows per full block written
  std::vector<ReaderPtr> readers;
  int64_t rows = 0;  // written, once merged
  bool calculated = false;
  std::vector<tablecount::sumPtr> sums;  // of the blocks of a streamed merge, in order
  Error err;

  segment::Meta meta() const { return segment::Meta{table, channel, kind}; }
  // Merges the inputs into plan; the rows written. Keep-all: every row in (entity, ts)
  // order, the earlier input first on a tie, a row equal to the one written just before
  // (same entity, ts and value) left out. Latest value: per entity the row of greatest ts, the
  // later input (or later row) winning a tie, left out when the entity's tombstone (in tombs)
  // is at or after it. Rows of another kind than the channel's are passed over.
  Result<int64_t> merge(blockPlan& plan, bool keepAll, const horizonMap* tombs);
  // Encodes one chunk into blocks of its own.
  void encode(rowChunk& c) const;
};

// Merges the channel into w (a fresh writer of its segment, or a pack's channel writer),
// writing each block as soon as it is cut and calling note(entity) for the entities of the
// rows written; the rows written.
Result<int64_t> mergeChannelInto(chanMerge& m, segment::Writer& w, bool keepAll, const horizonMap* tombs,
                                 limiter* lim, const std::function<void(std::string_view)>& note);

// Where a streamed merge writes its channels, one after the other in the order given: begin
// returns the writer of the channel's segment (fresh, no row yet), note is called for the
// entities of the rows written, end after the channel's last row (m.rows is set by then).
struct streamedOutput {
  std::function<Result<segment::Writer*>(chanMerge& m)> begin;
  std::function<void(std::string_view entity)> note;
  std::function<Error(chanMerge& m)> end;
};

// Merges every channel at once (each on a thread of its own, cutting its rows into chunks of
// chunkRows, a whole number of blocks) while `workers` threads encode the chunks, and appends
// the encoded chunks to out in order as they are ready: the channel being written streams,
// and the chunks that the others cut ahead of their turn wait in memory. Each of the two
// holds at most aheadBytes (of rows until a chunk is encoded, of its blocks once it is; one
// chunk more) before its merge pauses, so a step's memory does not grow with its size. The bytes are those mergeChannelInto writes. The first
// error of a merge or of out ends the step.
Error mergeChannelsStreamed(std::span<chanMerge* const> chans, bool keepAll, const horizonMap* tombs,
                            size_t chunkRows, size_t workers, int64_t aheadBytes, const streamedOutput& out);

}  // namespace vorn::engine
