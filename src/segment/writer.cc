// The segment writer: buffers sorted rows, flushes blocks of compressed columns with their
// index entries (value range, Bloom filter, postings) and seals the block index and tail.
//
// Segment, version 8 (u32 little-endian; uvarint LEB128; varint zigzag LEB128; CRC-32C):
//   0           magic "VOSG"
//   4           version, 1 byte (8)
//   5           table id uvarint, channel id uvarint, kind 1 byte  -- header end
//   header end  blocks, back to back; each one whole Zstandard frame whose content is
//                 uvarint n rows
//                 uvarint len + EncodeStr(entities)
//                 uvarint len + EncodeTS(timestamps)
//                 uvarint len + value column: EncodeF64Column (KindF64: a mode byte, then
//                                            decimal-scaled integers or the XOR column),
//                                            EncodeTS (KindI64), EncodeStr (KindString, KindBytes)
//                 u32 CRC of every body byte before it
//   index start block index: uvarint block count, then per block
//                 uvarint len + firstEntity, uvarint len + lastEntity,
//                 varint minTS, varint maxTS,
//                 uvarint offset (from the segment's first byte), uvarint length (stored),
//                 uvarint rawLen (body bytes, CRC included), uvarint count,
//                 hasVal 1 byte, varint minVal, varint maxVal,
//                 uvarint Bloom length + Bloom filter bytes
//   size - 12   u32 CRC of the header bytes followed by the index bytes
//   size - 8    u32 index length
//   size - 4    magic "VOSG"
#include <algorithm>
#include <bit>
#include <cmath>

#include "enc/enc.h"
#include "segment/format.h"
#include "segment/segment.h"

namespace vorn::segment {

using namespace detail;

Writer::Writer(Sink& out, Meta meta, int blockRows)
    : out_(out), meta_(meta), blockRows_(blockRows <= 0 ? defaultBlockRows : size_t(blockRows)) {
  header_.append(kMagic, 4);
  header_.push_back(char(version));
  PutUvarint(header_, meta.Table);
  PutUvarint(header_, meta.Channel);
  header_.push_back(char(meta.Kind));
  offset_ = header_.size();
}

Error Writer::Append(std::string_view entity, int64_t ts, const Value& v) {
  if (sealed_) return Errorf("segment: writer already sealed");
  if (v.Kind != meta_.Kind)
    return Errorf("segment: value kind {} in a kind-{} segment", int(v.Kind), int(meta_.Kind));
  // Rows come grouped by entity: a block keeps each entity once, with its run of rows.
  bool same = any_ && entity == std::string_view(lastEntity_);
  if (any_ && !same && entity < std::string_view(lastEntity_)) return ErrOutOfOrder;
  if (same && ts < lastTS_) return ErrOutOfOrder;
  any_ = true;
  lastTS_ = ts;
  if (!same) lastEntity_.assign(entity);
  if (!same || entRuns_.empty()) {
    size_t slot = entRuns_.size();
    if (entNames_.size() <= slot) entNames_.emplace_back();
    entNames_[slot].assign(entity);
    entRuns_.push_back(0);
  }
  entRuns_.back()++;
  if (ts_.size() <= n_) ts_.resize(n_ + 1);
  ts_[n_] = ts;
  switch (meta_.Kind) {
    case record::KindF64:
      if (f64_.size() <= n_) f64_.resize(n_ + 1);
      f64_[n_] = v.F64;
      break;
    case record::KindI64:
      if (i64_.size() <= n_) i64_.resize(n_ + 1);
      i64_[n_] = v.I64;
      break;
    default:
      if (strs_.size() <= n_) strs_.emplace_back();
      strs_[n_].assign(v.Str);
      break;
  }
  n_++;
  if (n_ >= blockRows_) return flushBlock();
  return {};
}

Error Writer::AppendRun(std::string_view entity, std::span<const int64_t> ts, const uint64_t* nums,
                        const std::string_view* strs) {
  if (sealed_) return Errorf("segment: writer already sealed");
  const bool text = meta_.Kind != record::KindF64 && meta_.Kind != record::KindI64;
  if (ts.empty()) return {};
  if (text ? strs == nullptr : nums == nullptr) return Errorf("segment: no values for a kind-{} segment", int(meta_.Kind));
  size_t i = 0;
  while (i < ts.size()) {
    bool same = any_ && entity == std::string_view(lastEntity_);
    if (any_ && !same && entity < std::string_view(lastEntity_)) return ErrOutOfOrder;
    if (same && ts[i] < lastTS_) return ErrOutOfOrder;
    // The rows up to the block's end, or up to the first out of order (appended before it is
    // refused, as one by one).
    size_t take = std::min(ts.size() - i, blockRows_ - n_);
    bool disorder = false;
    for (size_t k = i + 1; k < i + take; k++) {
      if (ts[k] < ts[k - 1]) {
        take = k - i;
        disorder = true;
        break;
      }
    }
    any_ = true;
    lastTS_ = ts[i + take - 1];
    if (!same) lastEntity_.assign(entity);
    if (!same || entRuns_.empty()) {
      size_t slot = entRuns_.size();
      if (entNames_.size() <= slot) entNames_.emplace_back();
      entNames_[slot].assign(entity);
      entRuns_.push_back(0);
    }
    entRuns_.back() += uint32_t(take);
    if (ts_.size() < n_ + take) ts_.resize(n_ + take);
    std::copy_n(ts.data() + i, take, ts_.data() + n_);
    switch (meta_.Kind) {
      case record::KindF64:
        if (f64_.size() < n_ + take) f64_.resize(n_ + take);
        for (size_t k = 0; k < take; k++) f64_[n_ + k] = std::bit_cast<double>(nums[i + k]);
        break;
      case record::KindI64:
        if (i64_.size() < n_ + take) i64_.resize(n_ + take);
        for (size_t k = 0; k < take; k++) i64_[n_ + k] = int64_t(nums[i + k]);
        break;
      default:
        if (strs_.size() < n_ + take) strs_.resize(n_ + take);
        for (size_t k = 0; k < take; k++) strs_[n_ + k].assign(strs[i + k]);
        break;
    }
    n_ += take;
    i += take;
    if (n_ >= blockRows_) RETURN_IF_ERROR(flushBlock());
    if (disorder) return ErrOutOfOrder;
  }
  return {};
}

// Float ranges are the order keys of the smallest and largest non-NaN values (the first of
// equal values counts, which matters for -0.0 and +0.0); integer ranges are plain.
void Writer::valueRange(BlockInfo& bi) const {
  if (meta_.Kind == record::KindI64) {
    int64_t lo = i64_[0], hi = i64_[0];
    for (size_t i = 1; i < n_; i++) {
      lo = std::min(lo, i64_[i]);
      hi = std::max(hi, i64_[i]);
    }
    bi.hasVal = true;
    bi.minVal = lo;
    bi.maxVal = hi;
    return;
  }
  bool has = false;
  double lo = 0, hi = 0;
  for (size_t i = 0; i < n_; i++) {
    double v = f64_[i];
    if (std::isnan(v)) continue;
    if (!has) {
      lo = hi = v;
      has = true;
      continue;
    }
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (has) {
    bi.hasVal = true;
    bi.minVal = F64OrderKey(lo);
    bi.maxVal = F64OrderKey(hi);
  }
}

void Writer::textBlock(std::string& col) {
  distinct_.clear();
  for (size_t i = 0; i < n_; i++) distinct_.insert(std::string_view(strs_[i]));
  std::string filter(BloomBytes(distinct_.size(), bloomMinBits, bloomMaxBits), '\0');
  uint32_t block = uint32_t(index_.size());
  for (std::string_view s : distinct_) {
    uint64_t h = HashValue(s);
    BloomAdd(filter, h);
    if (indexed_) postings_.push_back(Posting{h, block});
  }
  blooms_.back() = std::move(filter);
  enc::EncodeStr(std::span<const std::string>(strs_.data(), n_), col);
}

void Writer::SetBlockObserver(BlockObserver* o) {
  observer_ = o;
  if (o != nullptr && observed_ == nullptr) observed_ = std::make_shared<DecodedBlock>();
}

void Writer::tellObserver() {
  DecodedBlock& b = *observed_;
  b.kind = meta_.Kind;
  b.compact = true;
  b.Entities.clear();
  b.Runs.clear();
  uint32_t end = 0;
  for (size_t run = 0; run < entRuns_.size(); run++) {
    end += entRuns_[run];
    b.Runs.push_back(EntityRun{entNames_[run], end});
  }
  b.TS.assign(ts_.begin(), ts_.begin() + ptrdiff_t(n_));
  observer_->Flushed(b);
}

Error Writer::flushBlock() {
  if (n_ == 0) return {};
  if (!started_) {
    RETURN_IF_ERROR(out_.Write(header_));
    started_ = true;
  }
  size_t n = n_;
  BlockInfo bi;
  bi.firstEntity = entNames_[0];
  bi.lastEntity = entNames_[entRuns_.size() - 1];
  bi.minTS = bi.maxTS = ts_[0];
  for (size_t i = 1; i < n; i++) {
    bi.minTS = std::min(bi.minTS, ts_[i]);
    bi.maxTS = std::max(bi.maxTS, ts_[i]);
  }
  bi.count = uint32_t(n);
  blooms_.emplace_back();

  body_.clear();
  PutUvarint(body_, n);
  col_.clear();
  if (observer_ != nullptr) tellObserver();
  // One run per entity of the block: encoded run by run, not value by value.
  enc::EncodeStrRuns(std::span<const std::string>(entNames_.data(), entRuns_.size()), entRuns_, col_);
  entRuns_.clear();
  PutUvarint(body_, col_.size());
  body_.append(col_);
  col_.clear();
  enc::EncodeTS(std::span<const int64_t>(ts_.data(), n), col_);
  PutUvarint(body_, col_.size());
  body_.append(col_);
  col_.clear();
  switch (meta_.Kind) {
    case record::KindF64:
      valueRange(bi);
      enc::EncodeF64Column(std::span<const double>(f64_.data(), n), col_);
      break;
    case record::KindI64:
      valueRange(bi);
      enc::EncodeTS(std::span<const int64_t>(i64_.data(), n), col_);
      break;
    default:
      textBlock(col_);
      break;
  }
  PutUvarint(body_, col_.size());
  body_.append(col_);
  PutU32(body_, Crc32c(body_));
  n_ = 0;

  frame_.clear();
  enc::ZstdCompress(body_, frame_);
  RETURN_IF_ERROR(out_.Write(frame_));
  bi.offset = offset_;
  bi.length = frame_.size();
  bi.rawLen = body_.size();
  offset_ += frame_.size();
  index_.push_back(std::move(bi));
  return {};
}

void Writer::ReleaseBuffers() {
  if (n_ != 0) return;  // a block is being filled
  std::vector<std::string>().swap(entNames_);
  std::vector<uint32_t>().swap(entRuns_);
  std::vector<int64_t>().swap(ts_);
  std::vector<double>().swap(f64_);
  std::vector<int64_t>().swap(i64_);
  std::vector<std::string>().swap(strs_);
  std::string().swap(body_);
  std::string().swap(col_);
  std::string().swap(frame_);
  absl::flat_hash_set<std::string_view>().swap(distinct_);
}

Error Writer::AppendBlocks(Writer& piece, std::string_view pieceBytes) {
  if (sealed_ || piece.sealed_) return Errorf("segment: writer already sealed");
  if (n_ != 0 || piece.n_ != 0) return Errorf("segment: blocks appended to or from a writer holding rows");
  if (piece.meta_.Table != meta_.Table || piece.meta_.Channel != meta_.Channel || piece.meta_.Kind != meta_.Kind) {
    return Errorf("segment: blocks of another segment");
  }
  if (piece.index_.empty()) return {};
  const size_t skip = piece.header_.size();
  if (!piece.started_ || pieceBytes.size() != piece.offset_ || pieceBytes.size() < skip) {
    return Errorf("segment: {} bytes of blocks, the piece wrote {}", pieceBytes.size(), piece.offset_);
  }
  if (any_ && std::string_view(piece.index_.front().firstEntity) < std::string_view(lastEntity_)) return ErrOutOfOrder;
  if (!started_) {
    RETURN_IF_ERROR(out_.Write(header_));
    started_ = true;
  }
  RETURN_IF_ERROR(out_.Write(pieceBytes.substr(skip)));
  const uint32_t base = uint32_t(index_.size());
  for (BlockInfo& bi : piece.index_) {
    bi.offset = bi.offset - skip + offset_;
    index_.push_back(std::move(bi));
  }
  offset_ += pieceBytes.size() - skip;
  for (std::string& b : piece.blooms_) blooms_.push_back(std::move(b));
  for (const Posting& p : piece.postings_) postings_.push_back(Posting{p.Hash, p.Block + base});
  any_ = true;
  lastEntity_ = piece.lastEntity_;
  lastTS_ = piece.lastTS_;
  piece.index_.clear();
  piece.blooms_.clear();
  piece.postings_.clear();
  piece.sealed_ = true;
  return {};
}

Result<uint64_t> Writer::Seal() {
  if (sealed_) return Errorf("segment: writer already sealed");
  RETURN_IF_ERROR(flushBlock());
  sealed_ = true;
  if (!started_) return uint64_t(0);
  std::string index;
  PutUvarint(index, index_.size());
  for (size_t b = 0; b < index_.size(); b++) {
    const BlockInfo& bi = index_[b];
    PutUvarint(index, bi.firstEntity.size());
    index.append(bi.firstEntity);
    PutUvarint(index, bi.lastEntity.size());
    index.append(bi.lastEntity);
    PutVarint(index, bi.minTS);
    PutVarint(index, bi.maxTS);
    PutUvarint(index, bi.offset);
    PutUvarint(index, bi.length);
    PutUvarint(index, bi.rawLen);
    PutUvarint(index, bi.count);
    index.push_back(bi.hasVal ? 1 : 0);
    PutVarint(index, bi.minVal);
    PutVarint(index, bi.maxVal);
    PutUvarint(index, blooms_[b].size());
    index.append(blooms_[b]);
  }
  if (index.size() > UINT32_MAX) return Errorf("segment: block index too large");
  uint32_t crc = Crc32cExtend(Crc32c(header_), index.data(), index.size());
  size_t indexLen = index.size();
  PutU32(index, crc);
  PutU32(index, uint32_t(indexLen));
  index.append(kMagic, 4);
  RETURN_IF_ERROR(out_.Write(index));
  index_.clear();
  blooms_.clear();
  return offset_ + index.size();
}

}  // namespace vorn::segment
