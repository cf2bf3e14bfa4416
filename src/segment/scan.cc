// Block decoding and the pruned scans of a segment reader.
//
// Stored block (versions 7 and 8: one Zstandard frame of exactly rawLen bytes; versions 1-6:
// the body itself), body:
//   uvarint n rows
//   uvarint len + entity column (EncodeStr)
//   uvarint len + timestamp column (EncodeTS)
//   uvarint len + value column (by the segment kind: floats EncodeF64Column from version 8,
//                 EncodeF64 before; EncodeTS; EncodeStr)
//   [v2+] u32 CRC-32C of every body byte before it
// Body bytes after the value column are ignored.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "enc/enc.h"
#include "segment/format.h"
#include "segment/segment.h"
#include "segment/str_column.h"

namespace vorn::segment {

using namespace detail;

namespace {
std::atomic<uint64_t> totalDecoded{0};

// The first range in order with Lo <= v <= Hi.
bool inRanges(std::span<const I64Range> ranges, int64_t v) {
  for (const I64Range& r : ranges) {
    if (r.Lo > v) return false;
    if (v <= r.Hi) return true;
  }
  return false;
}
// The number of values a column says it holds (every codec's column starts with it, a column
// with a mode byte after that byte), 0 when it cannot be read: the codec then reports the fault.
uint64_t declaredCount(std::string_view col, bool moded) {
  ByteReader r{col};
  uint8_t mode;
  uint64_t n;
  if (moded && !r.Byte(&mode)) return 0;
  return r.Uvarint(&n) ? n : 0;
}
}  // namespace

uint64_t TotalDecodedBlocks() { return totalDecoded.load(std::memory_order_relaxed); }

Error Reader::Block(size_t i, DecodedBlock& out) const { return decodeBlock(i, out, false); }

void Reader::AdviseBlocks(std::span<const size_t> blocks) const {
  static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  uintptr_t lo = 0, hi = 0;
  auto advise = [&] {
    if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), size_t(hi - lo), MADV_WILLNEED);
  };
  for (size_t i : blocks) {
    if (i >= idx_.size()) continue;
    const BlockInfo& b = idx_[i];
    // Offsets were checked against the image at parse.
    const uintptr_t from = (uintptr_t(data_.data()) + uintptr_t(b.offset)) & ~(page - 1);
    const uintptr_t to = uintptr_t(data_.data()) + uintptr_t(b.offset + b.length);
    if (hi > lo && from <= hi && to >= lo) {
      lo = std::min(lo, from);
      hi = std::max(hi, to);
      continue;
    }
    advise();
    lo = from;
    hi = to;
  }
  advise();
}

Error Reader::CompactBlock(size_t i, DecodedBlock& out) const { return decodeBlock(i, out, true); }

Error Reader::CompactTSBlock(size_t i, DecodedBlock& out) const { return decodeBlock(i, out, true, colTS); }

Error Reader::decodeBlock(size_t i, DecodedBlock& out, bool compact, unsigned cols) const {
  // A block number from elsewhere (a posting) past the index means a corrupt pack.
  if (i >= idx_.size()) return ErrCorrupt;
  const BlockInfo& b = idx_[i];
  decoded_.fetch_add(1, std::memory_order_relaxed);
  totalDecoded.fetch_add(1, std::memory_order_relaxed);
  const bool textVals = meta_.Kind != record::KindF64 && meta_.Kind != record::KindI64;
  const bool modedF64 = meta_.Kind == record::KindF64 && ver_ >= versionV8;
  // A compact block of numbers keeps nothing that points into the block's bytes: they are
  // decoded from a buffer of the thread, and the block holds only its columns.
  thread_local std::string tlBytes;
  std::string& bytes = compact && !textVals ? tlBytes : out.scratch;
  if (&bytes != &out.scratch) std::string().swap(out.scratch);
  thread_local std::string tlStored;
  ASSIGN_OR_RETURN(std::string_view body, storedBlock(i, tlStored));
  if (ver_ >= versionV7) {
    if (!enc::ZstdDecompress(body, size_t(b.rawLen), bytes).ok() || bytes.size() != b.rawLen) return ErrCorrupt;
  } else {
    // Uncompressed blocks are copied out of the image (one copy per block, not per row), so
    // that the decoded views stay valid after the reader and its mapping are gone.
    bytes.assign(body);
  }
  body = bytes;
  if (ver_ >= versionV2) {
    if (body.size() < blockCRCLen) return ErrCorrupt;
    size_t n = body.size() - blockCRCLen;
    if (LoadU32(body.data() + n) != Crc32c(body.substr(0, n))) return ErrCorrupt;
    body = body.substr(0, n);
  }
  ByteReader r{body};
  uint64_t n;
  std::string_view ents, tss, vals;
  if (!r.Uvarint(&n) || n > r.in.size() || n != b.count) return ErrCorrupt;
  if (!r.LenBytes(&ents) || !r.LenBytes(&tss) || !r.LenBytes(&vals)) return ErrCorrupt;
  size_t rows = size_t(n);
  // A column that declares more values than the block has rows is a fault of the file, not of
  // the column's encoding.
  if (declaredCount(ents, true) > rows || declaredCount(tss, false) > rows ||
      declaredCount(vals, textVals || modedF64) > rows)
    return ErrCorrupt;

  out.kind = meta_.Kind;
  out.compact = compact;
  size_t entRows;
  if (compact) {
    out.Entities.clear();
    RETURN_IF_ERROR(DecodeStrRuns(ents, rows, out.Runs, out.runNames, out.ownedEntities));
    std::vector<std::string>().swap(out.ownedEntities);
    entRows = out.Runs.empty() ? 0 : size_t(out.Runs.back().End);
  } else {
    out.Runs.clear();
    RETURN_IF_ERROR(DecodeStrViews(ents, rows, out.Entities, out.ownedEntities));
    entRows = out.Entities.size();
  }
  size_t tsRows = rows, got = rows;
  if (cols & colTS) {
    RETURN_IF_ERROR(enc::DecodeTS(tss, out.TS, rows));
    tsRows = out.TS.size();
  } else {
    out.TS.clear();
  }
  if (!(cols & colValues)) {
    out.F64.clear();
    out.I64.clear();
    out.Strs.clear();
  } else {
    switch (meta_.Kind) {
      case record::KindF64:
        RETURN_IF_ERROR(modedF64 ? enc::DecodeF64Column(vals, out.F64, rows) : enc::DecodeF64(vals, out.F64, rows));
        got = out.F64.size();
        break;
      case record::KindI64:
        RETURN_IF_ERROR(enc::DecodeTS(vals, out.I64, rows));
        got = out.I64.size();
        break;
      default:
        RETURN_IF_ERROR(DecodeStrViews(vals, rows, out.Strs, out.ownedStrs));
        got = out.Strs.size();
        break;
    }
  }
  if (entRows != rows || tsRows != rows || got != rows) return ErrCorrupt;
  return {};
}

Error Reader::ScanPruned(std::string_view entity, int64_t from, int64_t to,
                         std::span<const I64Range> ranges, int64_t* skipped, TSValueFn fn) const {
  DecodedBlock blk;
  Value v;
  for (size_t i = SearchBlock(entity); i < idx_.size(); i++) {
    const BlockInfo& b = idx_[i];
    if (std::string_view(b.firstEntity) > entity) break;
    if (b.maxTS < from || b.minTS > to) continue;
    if (!ranges.empty() && !BlockMeetsRanges(i, ranges)) {
      if (skipped != nullptr) (*skipped)++;
      continue;
    }
    RETURN_IF_ERROR(Block(i, blk));
    auto [first, last] = blk.EntityRows(entity);
    for (size_t row = first; row < last; row++) {
      int64_t ts = blk.TS[row];
      if (ts < from) continue;
      if (ts > to) break;  // rows of one entity are sorted by ts
      blk.ValueInto(row, v);
      RETURN_IF_ERROR(fn(ts, v));
    }
  }
  return {};
}

Error Reader::ScanRanges(std::span<const I64Range> ranges, int64_t* skipped,
                         EntityValueFn fn) const {
  DecodedBlock blk;
  Value v;
  for (size_t i = 0; i < idx_.size(); i++) {
    if (idx_[i].hasVal && !BlockMeetsRanges(i, ranges)) {
      if (skipped != nullptr) (*skipped)++;
      continue;
    }
    if (meta_.Kind != record::KindI64) {
      // Nothing is reported, but the block is still read whole (a fault in it is reported).
      RETURN_IF_ERROR(Block(i, blk));
      continue;
    }
    RETURN_IF_ERROR(decodeBlock(i, blk, false, colValues));  // no timestamps needed
    for (size_t row = 0; row < blk.I64.size(); row++) {
      if (!inRanges(ranges, blk.I64[row])) continue;
      blk.ValueInto(row, v);
      RETURN_IF_ERROR(fn(blk.Entities[row], v));
    }
  }
  return {};
}

Error Reader::EachEntityTS(int64_t from, int64_t to, EntityFn fn) const {
  DecodedBlock blk;
  for (size_t i = 0; i < idx_.size(); i++) {
    if (idx_[i].maxTS < from || idx_[i].minTS > to) continue;
    RETURN_IF_ERROR(decodeBlock(i, blk, false, colTS));
    bool any = false;
    std::string_view prev;
    for (size_t row = 0; row < blk.size(); row++) {
      if (blk.TS[row] < from || blk.TS[row] > to) continue;
      if (any && prev == blk.Entities[row]) continue;
      any = true;
      prev = blk.Entities[row];
      RETURN_IF_ERROR(fn(prev));
    }
  }
  return {};
}

Error Reader::ScanAll(RowFn fn) const {
  DecodedBlock blk;
  Row row;
  for (size_t i = 0; i < idx_.size(); i++) {
    RETURN_IF_ERROR(Block(i, blk));
    for (size_t j = 0; j < blk.size(); j++) {
      row.Entity.assign(blk.Entities[j]);
      row.TS = blk.TS[j];
      blk.ValueInto(j, row.Val);
      RETURN_IF_ERROR(fn(row));
    }
  }
  return {};
}

}  // namespace vorn::segment
