// The pack reader: maps a pack, checks its tail and footer CRC (once per file identity in
// the process), parses the directory, and opens channels, the entity list and postings lazily.
//
// Pack layout (versions 2 to 5; u32 little-endian, uvarint LEB128, CRC-32C):
//   0            magic "VOPK"
//   4            version, 1 byte: 2, 3, 4 or 5
//   5            table id uvarint  -- header end
//   header end   channel data (segment images, or Zstandard frames of them)
//   entity list  uvarint count, then uvarint length + bytes per entity
//   postings     [v3+] uvarint channel count, then per channel: uvarint channel id, uvarint n,
//                n times (8-byte little-endian hash, uvarint block)
//   directory    uvarint entry count, then per entry: uvarint channel id, kind 1 byte,
//                uvarint offset, uvarint length, [v4+] uvarint rawLen, [v5] uvarint enc
//                (v2, v3: rawLen = length, enc 0; v4: enc 1)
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
  entRaw_ = {};
  postRaw_ = {};
  Error err = UnmapFile(fd_, map_, mapLen_);
  data_ = {};
  return err;
}

Error PackReader::parse(bool verified) {
  std::string_view d = data_;
  if (d.size() < kMinPackSize || std::memcmp(d.data(), kPackMagic, 4) != 0 ||
      std::memcmp(d.data() + d.size() - 4, kPackMagic, 4) != 0)
    return ErrCorrupt;
  ver_ = uint8_t(d[4]);
  if (ver_ < packVersionV2 || ver_ > packVersion) return ErrCorrupt;
  ByteReader hdr{d.substr(5)};
  uint64_t table;
  if (!hdr.Uvarint(&table)) return ErrCorrupt;
  table_ = uint32_t(table);
  size_t headerEnd = d.size() - hdr.in.size();
  size_t tailLen = ver_ == packVersionV2 ? 16 : 20;
  if (d.size() < headerEnd + tailLen) return ErrCorrupt;

  size_t crcPos = d.size() - tailLen;
  const char* t = d.data() + crcPos;
  uint32_t wantCRC = LoadU32(t);
  uint64_t entLen = LoadU32(t + 4);
  uint64_t postLen = ver_ == packVersionV2 ? 0 : LoadU32(t + 8);
  uint64_t dirLen = LoadU32(t + tailLen - 8);
  // Sections end at crcPos: entity list, postings, directory, each right after the other.
  uint64_t avail = crcPos - headerEnd;
  if (dirLen > avail || postLen > avail - dirLen || entLen > avail - dirLen - postLen)
    return ErrCorrupt;
  size_t dirStart = crcPos - size_t(dirLen);
  size_t postStart = dirStart - size_t(postLen);
  size_t entStart = postStart - size_t(entLen);

  if (!verified) {
    uint32_t crc = Crc32c(d.substr(0, headerEnd));
    crc = Crc32cExtend(crc, d.data() + entStart, crcPos - entStart);
    if (crc != wantCRC) return ErrCorrupt;
  }
  entRaw_ = d.substr(entStart, size_t(entLen));
  postRaw_ = d.substr(postStart, size_t(postLen));

  ByteReader r{d.substr(dirStart, size_t(dirLen))};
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
    if (ver_ == packVersion) {
      if (!r.Uvarint(&enc) || enc > 1) return ErrCorrupt;
    } else if (ver_ == packVersionV4) {
      enc = 1;
    }
    e.kind = Kind(kind);
    e.enc = ChanEnc(enc);
    if (e.enc == EncPlain && e.rawLen != e.length) return ErrCorrupt;
    if (e.enc == EncZstdFrame && e.rawLen > maxDecompressRatio * uint64_t(d.size())) return ErrCorrupt;
    if (!RangeWithin(e.offset, e.length, headerEnd, entStart)) return ErrCorrupt;
    auto [it, fresh] = dir_.insert_or_assign(uint32_t(ch), e);
    if (fresh) chans_.push_back(uint32_t(ch));
  }
  return {};
}

Result<std::unique_ptr<Reader>> PackReader::Channel(uint32_t channel) const {
  auto it = dir_.find(channel);
  if (it == dir_.end()) return std::unique_ptr<Reader>();
  const Entry& e = it->second;
  std::string_view stored = data_.substr(size_t(e.offset), size_t(e.length));
  if (e.enc == EncPlain) return Reader::FromView(stored);
  std::string image;
  if (!enc::ZstdDecompress(stored, size_t(e.rawLen), image).ok() || image.size() != e.rawLen)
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
  if (!enc::ZstdDecompress(stored, size_t(e.rawLen), scratch).ok() || scratch.size() != e.rawLen)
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
  std::string_view raw = entRaw_;
  entRaw_ = {};
  if (closed_ || raw.empty()) return;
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
  std::string_view raw = postRaw_;
  if (closed_ || raw.empty()) return;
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
