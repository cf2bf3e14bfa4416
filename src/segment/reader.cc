// The segment reader: maps or takes a segment image, parses header, tail and block index of
// every accepted version (trusting no offset), and answers index questions without decoding.
// A reader over a file reads the header, the tail and the index with a few exact reads.
//
// Segment layout (all versions; u32 little-endian, uvarint LEB128, varint zigzag LEB128):
//   0           magic "VOSG"
//   4           version, 1 byte, 1 to 8
//   5           table id uvarint, channel id uvarint, kind 1 byte  -- header end
//   header end  stored blocks (v7+: Zstandard frames; v1-v6: the plain body; v2+: body ends
//               with a u32 CRC-32C of the bytes before it)
//   index start uvarint block count, then per block:
//                 uvarint len + firstEntity, uvarint len + lastEntity, varint minTS,
//                 varint maxTS, uvarint offset, uvarint length,
//                 [v7+] uvarint rawLen (at most 1 GiB), uvarint count,
//                 [v5+] hasVal 1 byte, varint minVal, varint maxVal,
//                 [v6+] uvarint Bloom length + filter bytes
//   v3+: size - 12  u32 CRC-32C of the index (v3) or of header + index (v4+)
//   size - 8    u32 index length
//   size - 4    magic "VOSG"
#include <algorithm>
#include <cstring>

#include "segment/format.h"
#include "segment/mapped_file.h"
#include "segment/segment.h"

namespace vorn::segment {

using namespace detail;

namespace {
// Bytes first read from the end of a segment in a file: its tail and, for most segments, its
// whole index (a larger index takes one more read, of exactly the rest).
constexpr size_t kFirstTailRead = size_t(16) << 10;
// The longest header: magic, version, two 10-byte uvarints and the kind.
constexpr size_t kMaxHeader = 26;
}  // namespace

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  ASSIGN_OR_RETURN(MappedFile m, MapFile(path, kMinSegmentSize, ErrCorrupt));
  std::unique_ptr<Reader> r(new Reader());
  r->fd_ = m.fd;
  r->map_ = m.addr;
  r->mapLen_ = m.len;
  r->data_ = std::string_view(static_cast<const char*>(m.addr), m.len);
  r->readFd_ = m.fd;
  if (Error err = r->parse(); !err.ok()) {
    (void)r->Close();
    return err;
  }
  return r;
}

Result<std::unique_ptr<Reader>> Reader::FromView(std::string_view image) {
  std::unique_ptr<Reader> r(new Reader());
  r->data_ = image;
  RETURN_IF_ERROR(r->parse());
  return r;
}

Result<std::unique_ptr<Reader>> Reader::FromOwned(std::string image) {
  std::unique_ptr<Reader> r(new Reader());
  r->owned_ = std::move(image);
  r->data_ = r->owned_;
  RETURN_IF_ERROR(r->parse());
  return r;
}

Result<std::unique_ptr<Reader>> Reader::FromFile(std::string_view image, int fd, uint64_t offset) {
  std::unique_ptr<Reader> r(new Reader());
  r->data_ = image;
  r->readFd_ = fd;
  r->fileOff_ = offset;
  RETURN_IF_ERROR(r->parse());
  return r;
}

Reader::~Reader() { (void)Close(); }

Error Reader::Close() {
  Error err = UnmapFile(fd_, map_, mapLen_);
  readFd_ = -1;
  data_ = {};
  return err;
}

Error Reader::parse() {
  const size_t size = data_.size();
  if (size < kMinSegmentSize) return ErrCorrupt;
  // head: the image's first bytes (at least the longest header, or all of it); tail: the
  // image from position tailFrom to its end. A reader over a file reads just these.
  std::string_view head = data_, tail = data_;
  size_t tailFrom = 0;
  std::string headBytes;
  if (readFd_ >= 0) {
    const size_t first = std::min(size, kFirstTailRead);
    tailFrom = size - first;
    const size_t headLen = std::min(size, kMaxHeader);
    if (tailFrom > 0) ReadAhead(readFd_, fileOff_, headLen);  // in flight with the tail read
    indexBytes_.resize(first);
    RETURN_IF_ERROR(ReadAt(readFd_, fileOff_ + tailFrom, first, indexBytes_.data(), ErrCorrupt));
    tail = indexBytes_;
    if (tailFrom > 0) {
      headBytes.resize(headLen);
      RETURN_IF_ERROR(ReadAt(readFd_, fileOff_, headLen, headBytes.data(), ErrCorrupt));
    } else {
      headBytes.assign(indexBytes_, 0, headLen);  // indexBytes_ is cut to the index below
    }
    head = headBytes;
  }
  if (std::memcmp(head.data(), kMagic, 4) != 0 || std::memcmp(tail.data() + tail.size() - 4, kMagic, 4) != 0)
    return ErrCorrupt;
  ver_ = uint8_t(head[4]);
  if (ver_ < versionV1 || ver_ > versionV8) return ErrCorrupt;

  // The header fits in head whenever it is well formed (a longer one fails either way).
  ByteReader hdr{head.substr(5)};
  uint64_t table, channel;
  uint8_t kind;
  if (!hdr.Uvarint(&table) || !hdr.Uvarint(&channel) || !hdr.Byte(&kind)) return ErrCorrupt;
  meta_ = segment::Meta{uint32_t(table), uint32_t(channel), Kind(kind)};
  size_t headerEnd = head.size() - hdr.in.size();

  size_t tailLen = ver_ >= versionV3 ? 12 : 8;
  size_t idxEnd = size - tailLen;  // size >= 14 > tailLen
  uint64_t idxLen = LoadU32(tail.data() + tail.size() - 8);
  if (headerEnd > idxEnd || idxLen > idxEnd - headerEnd) return ErrCorrupt;
  size_t idxStart = idxEnd - size_t(idxLen);
  if (readFd_ >= 0) {
    if (idxStart < tailFrom) {
      // The index is longer than the first read: read it whole (its end is cached now).
      indexBytes_.resize(size - idxStart);
      RETURN_IF_ERROR(ReadAt(readFd_, fileOff_ + idxStart, size - idxStart, indexBytes_.data(), ErrCorrupt));
    } else if (idxStart > tailFrom) {
      indexBytes_.erase(0, idxStart - tailFrom);
      indexBytes_.shrink_to_fit();
    }
    tailFrom = idxStart;
    tail = indexBytes_;
  }
  std::string_view index = tail.substr(idxStart - tailFrom, size_t(idxLen));

  if (ver_ >= versionV3) {
    uint32_t want = LoadU32(tail.data() + tail.size() - 12);
    uint32_t got = ver_ == versionV3
                       ? Crc32c(index)
                       : Crc32cExtend(Crc32c(head.substr(0, headerEnd)), index.data(), index.size());
    if (want != got) return ErrCorrupt;
  }

  ByteReader r{index};
  uint64_t nblocks;
  if (!r.Uvarint(&nblocks) || nblocks > r.in.size()) return ErrCorrupt;
  idx_.clear();
  tsRange_.reset();
  idx_.reserve(size_t(nblocks));
  bool blooms = false;
  for (uint64_t b = 0; b < nblocks; b++) {
    BlockInfo bi;
    std::string_view first, last;
    uint64_t count;
    if (!r.LenBytes(&first) || !r.LenBytes(&last) || !r.Varint(&bi.minTS) ||
        !r.Varint(&bi.maxTS) || !r.Uvarint(&bi.offset) || !r.Uvarint(&bi.length))
      return ErrCorrupt;
    bi.rawLen = bi.length;
    if (ver_ >= versionV7 && (!r.Uvarint(&bi.rawLen) || bi.rawLen > maxBlockRaw))
      return ErrCorrupt;
    if (!r.Uvarint(&count) || count > UINT32_MAX) return ErrCorrupt;
    bi.count = uint32_t(count);
    if (ver_ >= versionV5) {
      uint8_t has;
      if (!r.Byte(&has) || has > 1 || !r.Varint(&bi.minVal) || !r.Varint(&bi.maxVal))
        return ErrCorrupt;
      bi.hasVal = has == 1;
    }
    if (ver_ >= versionV6 && !r.LenBytes(&bi.bloom)) return ErrCorrupt;
    if (!RangeWithin(bi.offset, bi.length, headerEnd, idxStart)) return ErrCorrupt;
    blooms = blooms || !bi.bloom.empty();
    bi.firstEntity.assign(first);
    bi.lastEntity.assign(last);
    if (!tsRange_) tsRange_ = I64Range{bi.minTS, bi.maxTS};
    tsRange_->Lo = std::min(tsRange_->Lo, bi.minTS);
    tsRange_->Hi = std::max(tsRange_->Hi, bi.maxTS);
    idx_.push_back(std::move(bi));
  }
  // Only the Bloom filters view the index once it is parsed.
  if (!blooms) std::string().swap(indexBytes_);
  if (readFd_ >= 0) readOnce_ = std::make_unique<std::atomic<uint64_t>[]>((idx_.size() + 63) / 64);
  return {};
}

Result<std::string_view> Reader::storedBlock(size_t i, std::string& buf) const {
  const BlockInfo& b = idx_[i];
  // Offsets were checked against the image at parse.
  std::string_view mapped = data_.substr(size_t(b.offset), size_t(b.length));
  if (readFd_ < 0) return mapped;
  // A block read once is in the page cache: the mapping serves it without a copy.
  std::atomic<uint64_t>& word = readOnce_[i / 64];
  const uint64_t bit = uint64_t(1) << (i % 64);
  if (word.load(std::memory_order_relaxed) & bit) return mapped;
  const size_t n = size_t(b.length);
  if (buf.size() < n) buf.resize(n);
  RETURN_IF_ERROR(ReadAt(readFd_, fileOff_ + b.offset, n, buf.data(), ErrCorrupt));
  word.fetch_or(bit, std::memory_order_relaxed);
  return std::string_view(buf.data(), n);
}

uint64_t Reader::NumRows() const {
  uint64_t n = 0;
  for (const BlockInfo& b : idx_) n += b.count;
  return n;
}

BlockSpan Reader::Span(size_t i) const {
  const BlockInfo& b = idx_[i];
  return BlockSpan{b.firstEntity, b.lastEntity, b.minTS, b.maxTS};
}

std::optional<I64Range> Reader::BlockValRange(size_t i) const {
  if (!idx_[i].hasVal) return std::nullopt;
  return I64Range{idx_[i].minVal, idx_[i].maxVal};
}

bool Reader::BlockMayContainStr(size_t i, std::string_view s) const {
  return BloomMayContain(idx_[i].bloom, HashValue(s));
}

size_t Reader::SearchBlock(std::string_view entity) const {
  auto it = std::partition_point(idx_.begin(), idx_.end(), [&](const BlockInfo& b) {
    return std::string_view(b.lastEntity) < entity;
  });
  return size_t(it - idx_.begin());
}

bool Reader::OverlapsTS(int64_t from, int64_t to) const {
  for (const BlockInfo& b : idx_)
    if (b.maxTS >= from && b.minTS <= to) return true;
  return false;
}

bool Reader::BlockMeetsRanges(size_t i, std::span<const I64Range> ranges) const {
  const BlockInfo& b = idx_[i];
  if (!b.hasVal) return true;
  for (const I64Range& r : ranges) {
    if (r.Lo > b.maxVal) break;
    if (r.Hi >= b.minVal) return true;
  }
  return false;
}

bool Reader::AnyBlockMayContainStr(std::string_view s) const {
  uint64_t h = HashValue(s);
  for (const BlockInfo& b : idx_)
    if (BloomMayContain(b.bloom, h)) return true;
  return false;
}

bool Reader::OverlapsRanges(std::span<const I64Range> ranges) const {
  if (ranges.empty()) return true;
  for (size_t i = 0; i < idx_.size(); i++)
    if (BlockMeetsRanges(i, ranges)) return true;
  return false;
}

}  // namespace vorn::segment
