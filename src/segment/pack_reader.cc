// The pack reader: maps a pack, reads and checks its tail and footer CRC (once per file
// identity in the process), parses the directory, and opens channels, the entity list and
// postings lazily. What it parses is read from the file with a few exact reads, not faulted
// in through the mapping (a fault on a cold file reads the device's read-ahead window).
//
// Pack layout (versions 2 to 6; u32 little-endian, uvarint LEB128, CRC-32C):
//   0            magic "VOPK"
//   4            version, 1 byte: 2 to 6
//   5            table id uvarint  -- header end
//   header end   channel data (segment images, or Zstandard frames of them)
//   records      [v6] row records, then u32 CRC of them (read only by Records)
//   entity list  uvarint count, then uvarint length + bytes per entity
//   postings     [v3+] uvarint channel count, then per channel: uvarint channel id, uvarint n,
//                n times (8-byte little-endian hash, uvarint block)
//   directory    uvarint entry count, then per entry: uvarint channel id, kind 1 byte,
//                uvarint offset, uvarint length, [v4+] uvarint rawLen, [v5] uvarint enc
//                (v2, v3: rawLen = length, enc 0; v4: enc 1)
//   tail v6      u32 CRC, u32 entity list length, u32 postings length, u32 records length,
//                u32 directory length, magic "VOPK" (24 bytes)
//   tail v3-v5   u32 CRC, u32 entity list length, u32 postings length, u32 directory
//                length, magic "VOPK" (20 bytes)
//   tail v2      u32 CRC, u32 entity list length, u32 directory length, magic (16 bytes)
// The CRC covers the header, the entity list, the postings and the directory.
#include <algorithm>
#include <cstring>

#include "enc/enc.h"
#include "fsutil/fsutil.h"
#include "segment/format.h"
#include "segment/mapped_file.h"
#include "segment/segment.h"

namespace vorn::segment {

using namespace detail;

namespace {

// The footer CRC of a file identity is checked once per process. The change time is part of
// the identity, so a file rewritten in place within one modification-time tick is checked again.
std::mutex verifiedMu;
absl::flat_hash_set<fsutil::FileIdentity>& verifiedPacks() {
  static auto* set = new absl::flat_hash_set<fsutil::FileIdentity>();
  return *set;
}

}  // namespace

Result<std::unique_ptr<PackReader>> PackReader::Open(const std::string& path) {
  ASSIGN_OR_RETURN(MappedFile m, MapFile(path, kMinPackSize, ErrCorrupt));
  std::unique_ptr<PackReader> r(new PackReader());
  r->fd_ = m.fd;
  r->map_ = m.addr;
  r->mapLen_ = m.len;
  r->data_ = std::string_view(static_cast<const char*>(m.addr), m.len);
  fsutil::FileIdentity ident = fsutil::IdentityOf(m.st);
  bool verified;
  {
    std::lock_guard lock(verifiedMu);
    verified = verifiedPacks().contains(ident);
  }
  if (Error err = r->parse(verified); !err.ok()) {
    (void)r->Close();
    return err;
  }
  r->verifiedAtOpen_ = verified;
  if (!verified) {
    std::lock_guard lock(verifiedMu);
    if (verifiedPacks().size() >= verifiedPacksCap) verifiedPacks().clear();
    verifiedPacks().insert(ident);
  }
  return r;
}

PackReader::~PackReader() { (void)Close(); }

Error PackReader::Close() {
  closed_ = true;
  std::string().swap(foot_);
  Error err = UnmapFile(fd_, map_, mapLen_);
  data_ = {};
  return err;
}

namespace {
// Bytes first read from the end of a pack: the tail, the directory and, for most packs, the
// entity list and postings (more takes one more read, of exactly what is needed).
constexpr size_t kFirstFootRead = size_t(16) << 10;
// The longest header: magic, version and a 10-byte uvarint.
constexpr size_t kMaxPackHeader = 15;
}  // namespace

std::string_view PackReader::footAt(uint64_t pos, uint64_t len) const {
  return std::string_view(foot_).substr(size_t(pos - footFrom_), size_t(len));
}

Error PackReader::parse(bool verified) {
  const size_t size = data_.size();
  if (size < kMinPackSize) return ErrCorrupt;
  // The pack is read, not faulted in through the mapping: its first bytes, then its end.
  const size_t first = std::min(size, kFirstFootRead);
  footFrom_ = size - first;
  const size_t headLen = std::min(size, kMaxPackHeader);
  if (footFrom_ > 0) ReadAhead(fd_, 0, headLen);  // in flight with the read of the end
  foot_.resize(first);
  RETURN_IF_ERROR(ReadAt(fd_, footFrom_, first, foot_.data(), ErrCorrupt));
  std::string headBytes;
  if (footFrom_ > 0) {
    headBytes.resize(headLen);
    RETURN_IF_ERROR(ReadAt(fd_, 0, headLen, headBytes.data(), ErrCorrupt));
  } else {
    headBytes.assign(foot_, 0, headLen);  // foot_ is cut to the sections below
  }
  std::string_view head = headBytes;
  if (std::memcmp(head.data(), kPackMagic, 4) != 0 || std::memcmp(foot_.data() + foot_.size() - 4, kPackMagic, 4) != 0)
    return ErrCorrupt;
  ver_ = uint8_t(head[4]);
  if (ver_ < packVersionV2 || ver_ > packVersion) return ErrCorrupt;
  // A well-formed header fits in head (a longer one fails either way).
  ByteReader hdr{head.substr(5)};
  uint64_t table;
  if (!hdr.Uvarint(&table)) return ErrCorrupt;
  table_ = uint32_t(table);
  size_t headerEnd = head.size() - hdr.in.size();
  size_t tailLen = ver_ == packVersionV2 ? 16 : ver_ >= packVersionV6 ? 24 : 20;
  if (size < headerEnd + tailLen) return ErrCorrupt;

  size_t crcPos = size - tailLen;  // within foot_: first >= kMinPackSize > tailLen
  const char* t = foot_.data() + (crcPos - footFrom_);
  uint32_t wantCRC = LoadU32(t);
  uint64_t entLen = LoadU32(t + 4);
  uint64_t postLen = ver_ == packVersionV2 ? 0 : LoadU32(t + 8);
  uint64_t recLen = ver_ >= packVersionV6 ? LoadU32(t + 12) : 0;
  uint64_t dirLen = LoadU32(t + tailLen - 8);
  // Sections end at crcPos: records, entity list, postings, directory, each right after the
  // other.
  uint64_t avail = crcPos - headerEnd;
  if (dirLen > avail || postLen > avail - dirLen || entLen > avail - dirLen - postLen ||
      recLen > avail - dirLen - postLen - entLen)
    return ErrCorrupt;
  if (recLen != 0 && recLen < footerCRCLen) return ErrCorrupt;
  size_t dirStart = crcPos - size_t(dirLen);
  size_t postStart = dirStart - size_t(postLen);
  size_t entStart = postStart - size_t(entLen);
  size_t recStart = entStart - size_t(recLen);

  // Needed now: the directory, and everything the CRC covers when it is checked; the entity
  // list and postings are otherwise read on first use when the first read missed them.
  const size_t need = verified ? dirStart : entStart;
  if (need < footFrom_) {
    foot_.resize(size - need);
    RETURN_IF_ERROR(ReadAt(fd_, need, size - need, foot_.data(), ErrCorrupt));
    footFrom_ = need;
  } else if (footFrom_ < entStart) {
    foot_.erase(0, entStart - footFrom_);  // channel data
    foot_.shrink_to_fit();
    footFrom_ = entStart;
  }

  if (!verified) {
    uint32_t crc = Crc32c(head.substr(0, headerEnd));
    crc = Crc32cExtend(crc, foot_.data() + (entStart - footFrom_), crcPos - entStart);
    if (crc != wantCRC) return ErrCorrupt;
  }
  entPos_ = entStart;
  entLen_ = entLen;
  postPos_ = postStart;
  postLen_ = postLen;
  recPos_ = recStart;
  recLen_ = recLen;

  ByteReader r{footAt(dirStart, dirLen)};
  uint64_t count;
  if (!r.Uvarint(&count) || count > dirLen) return ErrCorrupt;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t ch, enc = 0;
    uint8_t kind;
    Entry e;
    if (!r.Uvarint(&ch) || !r.Byte(&kind) || !r.Uvarint(&e.offset) || !r.Uvarint(&e.length))
      return ErrCorrupt;
    e.rawLen = e.length;
    if (ver_ >= packVersionV4 && !r.Uvarint(&e.rawLen)) return ErrCorrupt;
    if (ver_ >= packVersionV5) {
      if (!r.Uvarint(&enc) || enc > 1) return ErrCorrupt;
    } else if (ver_ == packVersionV4) {
      enc = 1;
    }
    e.kind = Kind(kind);
    e.enc = ChanEnc(enc);
    if (e.enc == EncPlain && e.rawLen != e.length) return ErrCorrupt;
    if (e.enc == EncZstdFrame && e.rawLen > maxDecompressRatio * uint64_t(size)) return ErrCorrupt;
    if (!RangeWithin(e.offset, e.length, headerEnd, recStart)) return ErrCorrupt;
    auto [it, fresh] = dir_.insert_or_assign(uint32_t(ch), e);
    if (fresh) chans_.push_back(uint32_t(ch));
  }
  return {};
}

std::optional<std::string_view> PackReader::section(uint64_t pos, uint64_t len, std::string& buf) const {
  if (closed_ || len == 0) return std::nullopt;
  if (pos >= footFrom_) return footAt(pos, len);
  buf.resize(size_t(len));
  if (!ReadAt(fd_, pos, size_t(len), buf.data(), ErrCorrupt).ok()) return std::nullopt;
  return std::string_view(buf);
}

Result<std::optional<std::string>> PackReader::Records() const {
  if (recLen_ == 0) return std::optional<std::string>();
  if (closed_) return Errorf("segment: pack reader is closed");
  std::string buf(size_t(recLen_), '\0');
  RETURN_IF_ERROR(ReadAt(fd_, recPos_, size_t(recLen_), buf.data(), ErrCorrupt));
  const size_t n = buf.size() - footerCRCLen;
  if (Crc32c(std::string_view(buf).substr(0, n)) != LoadU32(buf.data() + n)) return ErrCorrupt;
  buf.resize(n);
  return std::optional<std::string>(std::move(buf));
}

Result<std::string> PackReader::readStored(const Entry& e) const {
  std::string stored(size_t(e.length), '\0');
  RETURN_IF_ERROR(ReadAt(fd_, e.offset, size_t(e.length), stored.data(), ErrCorrupt));
  return stored;
}

Result<std::unique_ptr<Reader>> PackReader::Channel(uint32_t channel) const {
  auto it = dir_.find(channel);
  if (it == dir_.end()) return std::unique_ptr<Reader>();
  const Entry& e = it->second;
  std::string_view stored = data_.substr(size_t(e.offset), size_t(e.length));
  if (e.enc == EncPlain) return Reader::FromFile(stored, fd_, e.offset);
  ASSIGN_OR_RETURN(std::string frame, readStored(e));
  std::string image;
  if (!enc::ZstdDecompress(frame, size_t(e.rawLen), image).ok() || image.size() != e.rawLen)
    return ErrCorrupt;
  return Reader::FromOwned(std::move(image));
}

Result<std::optional<std::string_view>> PackReader::ChannelBytes(uint32_t channel,
                                                                 std::string& scratch) const {
  auto it = dir_.find(channel);
  if (it == dir_.end()) return std::optional<std::string_view>();
  const Entry& e = it->second;
  std::string_view stored = data_.substr(size_t(e.offset), size_t(e.length));
  if (e.enc == EncPlain) return std::optional<std::string_view>(stored);
  ASSIGN_OR_RETURN(std::string frame, readStored(e));
  if (!enc::ZstdDecompress(frame, size_t(e.rawLen), scratch).ok() || scratch.size() != e.rawLen)
    return ErrCorrupt;
  return std::optional<std::string_view>(scratch);
}

std::optional<RawChannel> PackReader::ChannelRaw(uint32_t channel) const {
  auto it = dir_.find(channel);
  if (it == dir_.end()) return std::nullopt;
  const Entry& e = it->second;
  return RawChannel{e.kind, e.enc, e.rawLen, data_.substr(size_t(e.offset), size_t(e.length))};
}

bool PackReader::ChannelCompressed(uint32_t channel) const {
  auto it = dir_.find(channel);
  return it != dir_.end() && it->second.enc == EncZstdFrame;
}

uint64_t PackReader::ChannelRawLen(uint32_t channel) const {
  auto it = dir_.find(channel);
  return it == dir_.end() ? 0 : it->second.rawLen;
}

void PackReader::parseEntities() const {
  std::string buf;
  std::optional<std::string_view> bytes = section(entPos_, entLen_, buf);
  if (!bytes) return;
  std::string_view raw = *bytes;
  ByteReader r{raw};
  uint64_t count;
  if (!r.Uvarint(&count) || count > raw.size()) return;
  std::vector<std::string> list;
  list.reserve(size_t(count));
  for (uint64_t i = 0; i < count; i++) {
    std::string_view e;
    if (!r.LenBytes(&e)) return;
    list.emplace_back(e);
  }
  entities_ = std::move(list);
}

const std::vector<std::string>* PackReader::Entities() const {
  std::call_once(entOnce_, [this] { parseEntities(); });
  return entities_ ? &*entities_ : nullptr;
}

void PackReader::parsePostings() const {
  std::string buf;
  std::optional<std::string_view> bytes = section(postPos_, postLen_, buf);
  if (!bytes) return;
  std::string_view raw = *bytes;
  ByteReader r{raw};
  uint64_t nch;
  if (!r.Uvarint(&nch) || nch > raw.size()) return;
  for (uint64_t c = 0; c < nch; c++) {
    uint64_t ch, n;
    if (!r.Uvarint(&ch) || !r.Uvarint(&n) || n > r.in.size()) return;
    std::vector<Posting> list;
    list.reserve(size_t(n));
    for (uint64_t i = 0; i < n; i++) {
      uint64_t hash, block;
      if (!r.U64(&hash) || !r.Uvarint(&block)) return;
      list.push_back(Posting{hash, uint32_t(block)});
    }
    postings_[uint32_t(ch)] = std::move(list);
  }
}

std::span<const Posting> PackReader::Postings(uint32_t channel) const {
  std::call_once(postOnce_, [this] { parsePostings(); });
  auto it = postings_.find(channel);
  if (it == postings_.end()) return {};
  return it->second;
}

bool PackReader::HasPostings(uint32_t channel) const {
  std::call_once(postOnce_, [this] { parsePostings(); });
  return postings_.contains(channel);
}

std::vector<uint32_t> PackReader::ProbeBlocks(uint32_t channel, uint64_t hash) const {
  std::vector<uint32_t> blocks;
  std::span<const Posting> list = Postings(channel);
  auto it = std::lower_bound(list.begin(), list.end(), hash,
                             [](const Posting& p, uint64_t h) { return p.Hash < h; });
  for (; it != list.end() && it->Hash == hash; ++it)
    if (blocks.empty() || blocks.back() != it->Block) blocks.push_back(it->Block);
  return blocks;
}

}  // namespace vorn::segment
