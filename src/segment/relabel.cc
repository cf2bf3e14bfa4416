// Gives a stand-alone segment file the table and channel ids of another table: a package made
// on one node attaches to a table of the same columns whose ids differ on another node. Only
// the header, the index checksum and, when the header's length changes, the block offsets of
// the index are rewritten; the stored blocks keep their bytes.
//
// The parts of a segment this touches (u32 little-endian, uvarint LEB128, varint zigzag):
//   0           magic "VOSG", version 1 byte (1 to 8)
//   5           table id uvarint, channel id uvarint, kind 1 byte   -- header end
//   header end  stored blocks, copied unchanged
//   index start uvarint block count, then per block: uvarint len + firstEntity, uvarint len +
//               lastEntity, varint minTS, varint maxTS, uvarint offset (from byte 0: moves by
//               the header's change in length), uvarint length, [v7+] uvarint rawLen,
//               uvarint count, [v5+] hasVal byte, varint minVal, varint maxVal,
//               [v6+] uvarint Bloom length + filter
//   v3+: size - 12  u32 CRC-32C of the index (v3) or of header + index (v4+)
//   size - 8    u32 index length
//   size - 4    magic "VOSG"
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "fsutil/fsutil.h"
#include "segment/format.h"
#include "segment/segment.h"

namespace vorn::segment {

using namespace detail;

namespace {

// The longest header: magic, version, two 10-byte uvarints and the kind.
constexpr size_t kMaxHeader = 26;

// A segment's frame as read from its file: header, index and where the blocks lie.
struct framing {
  uint8_t ver = 0;
  std::string header;  // magic up to the kind byte
  Meta meta;
  uint64_t idxStart = 0;
  std::string index;
};

Result<framing> readFraming(int fd, uint64_t size, const std::string& path) {
  if (size < kMinSegmentSize) return ErrCorrupt;
  framing f;
  std::string head(std::min<uint64_t>(size, kMaxHeader), '\0');
  RETURN_IF_ERROR(fsutil::ReadFullAt(fd, head.data(), head.size(), 0, path));
  char tail[12];
  RETURN_IF_ERROR(fsutil::ReadFullAt(fd, tail, 12, int64_t(size - 12), path));
  if (std::memcmp(head.data(), kMagic, 4) != 0 || std::memcmp(tail + 8, kMagic, 4) != 0) return ErrCorrupt;
  f.ver = uint8_t(head[4]);
  if (f.ver < versionV1 || f.ver > versionV8) return ErrCorrupt;
  ByteReader hdr{std::string_view(head).substr(5)};
  uint64_t table, channel;
  uint8_t kind;
  if (!hdr.Uvarint(&table) || !hdr.Uvarint(&channel) || !hdr.Byte(&kind)) return ErrCorrupt;
  if (table > UINT32_MAX || channel > UINT32_MAX) return ErrCorrupt;
  f.meta = Meta{uint32_t(table), uint32_t(channel), Kind(kind)};
  const size_t headerEnd = head.size() - hdr.in.size();
  f.header = head.substr(0, headerEnd);

  const uint64_t idxEnd = size - (f.ver >= versionV3 ? 12 : 8);
  const uint64_t idxLen = LoadU32(tail + 4);
  if (headerEnd > idxEnd || idxLen > idxEnd - headerEnd) return ErrCorrupt;
  f.idxStart = idxEnd - idxLen;
  f.index.resize(size_t(idxLen));
  RETURN_IF_ERROR(fsutil::ReadFullAt(fd, f.index.data(), f.index.size(), int64_t(f.idxStart), path));
  // A damaged file is refused here rather than given a checksum that would hide the damage.
  if (f.ver >= versionV3) {
    const uint32_t want = LoadU32(tail);
    const uint32_t got = f.ver == versionV3 ? Crc32c(f.index)
                                            : Crc32cExtend(Crc32c(f.header), f.index.data(), f.index.size());
    if (want != got) return ErrCorrupt;
  }
  return f;
}

// The index with every block offset moved by delta bytes; each offset must have pointed into
// the old block region [oldHeaderEnd, idxStart).
Result<std::string> shiftedIndex(const framing& f, int64_t delta) {
  ByteReader r{f.index};
  std::string out;
  out.reserve(f.index.size() + 16);
  uint64_t nblocks;
  if (!r.Uvarint(&nblocks) || nblocks > r.in.size()) return ErrCorrupt;
  PutUvarint(out, nblocks);
  const uint64_t oldHeaderEnd = f.header.size();
  for (uint64_t b = 0; b < nblocks; b++) {
    // Everything up to the offset, copied as it stands.
    const char* entryStart = r.in.data();
    std::string_view first, last;
    int64_t minTS, maxTS;
    if (!r.LenBytes(&first) || !r.LenBytes(&last) || !r.Varint(&minTS) || !r.Varint(&maxTS)) return ErrCorrupt;
    out.append(entryStart, size_t(r.in.data() - entryStart));
    uint64_t offset, length;
    if (!r.Uvarint(&offset) || !r.Uvarint(&length)) return ErrCorrupt;
    if (!RangeWithin(offset, length, oldHeaderEnd, f.idxStart)) return ErrCorrupt;
    PutUvarint(out, uint64_t(int64_t(offset) + delta));
    PutUvarint(out, length);
    // The rest of the entry, copied as it stands once its fields are known to parse.
    const char* restStart = r.in.data();
    uint64_t v;
    int64_t sv;
    uint8_t has;
    std::string_view bloom;
    if (f.ver >= versionV7 && !r.Uvarint(&v)) return ErrCorrupt;
    if (!r.Uvarint(&v)) return ErrCorrupt;
    if (f.ver >= versionV5 && (!r.Byte(&has) || !r.Varint(&sv) || !r.Varint(&sv))) return ErrCorrupt;
    if (f.ver >= versionV6 && !r.LenBytes(&bloom)) return ErrCorrupt;
    out.append(restStart, size_t(r.in.data() - restStart));
  }
  out.append(r.in);  // bytes after the last entry stay, as readers ignore them
  if (out.size() > UINT32_MAX) return ErrCorrupt;
  return out;
}

std::string encodeHeader(const framing& f, uint32_t table, uint32_t channel) {
  std::string h(f.header.substr(0, 5));
  PutUvarint(h, table);
  PutUvarint(h, channel);
  h.push_back(char(f.meta.Kind));
  return h;
}

// The tail for an index: the checksum the version carries, the index length and the magic.
std::string encodeTail(uint8_t ver, std::string_view header, std::string_view index) {
  std::string t;
  if (ver >= versionV3) {
    PutU32(t, ver == versionV3 ? Crc32c(index) : Crc32cExtend(Crc32c(header), index.data(), index.size()));
  }
  PutU32(t, uint32_t(index.size()));
  t.append(kMagic, 4);
  return t;
}

// The same file written again through path + ".tmp" with a header of another length: the
// header, the blocks copied unchanged, the shifted index and its tail.
Error rewriteWhole(int fd, const framing& f, const std::string& header, const std::string& path) {
  const int64_t delta = int64_t(header.size()) - int64_t(f.header.size());
  ASSIGN_OR_RETURN(std::string index, shiftedIndex(f, delta));
  const std::string tmp = path + ".tmp";
  ASSIGN_OR_RETURN(int out, fsutil::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  auto fail = [&](Error err) {
    (void)fsutil::CloseFile(out, tmp);
    (void)fsutil::RemoveFile(tmp);
    return err;
  };
  if (Error err = fsutil::WriteAll(out, header, tmp); !err.ok()) return fail(err);
  std::string buf(size_t(1) << 20, '\0');
  for (uint64_t pos = f.header.size(); pos < f.idxStart;) {
    const size_t n = size_t(std::min<uint64_t>(buf.size(), f.idxStart - pos));
    if (Error err = fsutil::ReadFullAt(fd, buf.data(), n, int64_t(pos), path); !err.ok()) return fail(err);
    if (Error err = fsutil::WriteAll(out, std::string_view(buf.data(), n), tmp); !err.ok()) return fail(err);
    pos += n;
  }
  if (Error err = fsutil::WriteAll(out, index, tmp); !err.ok()) return fail(err);
  if (Error err = fsutil::WriteAll(out, encodeTail(f.ver, header, index), tmp); !err.ok()) return fail(err);
  if (Error err = fsutil::Fsync(out, tmp); !err.ok()) return fail(err);
  if (Error err = fsutil::CloseFile(out, tmp); !err.ok()) {
    (void)fsutil::RemoveFile(tmp);
    return err;
  }
  if (Error err = fsutil::Rename(tmp, path); !err.ok()) {
    (void)fsutil::RemoveFile(tmp);
    return err;
  }
  return {};
}

}  // namespace

Error RewriteHeaderIDs(const std::string& path, uint32_t table, uint32_t channel) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(path, O_RDWR));
  auto finish = [&](Error err) {
    Error closed = fsutil::CloseFile(fd, path);
    return err.ok() ? closed : err;
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return finish(Error::FromErrno(errno, "stat " + path));
  auto framed = readFraming(fd, uint64_t(st.st_size), path);
  if (!framed.has_value()) return finish(framed.error());
  const framing& f = *framed;
  if (f.meta.Table == table && f.meta.Channel == channel) return finish({});
  const std::string header = encodeHeader(f, table, channel);
  if (header.size() != f.header.size()) return finish(rewriteWhole(fd, f, header, path));
  // Same length: the header in place and, from version 4 on, the checksum that covers it.
  if (Error err = fsutil::WriteAllAt(fd, header, 0, path); !err.ok()) return finish(err);
  if (f.ver >= versionV4) {
    const std::string tail = encodeTail(f.ver, header, f.index);
    if (Error err = fsutil::WriteAllAt(fd, tail, st.st_size - int64_t(tail.size()), path); !err.ok()) {
      return finish(err);
    }
  }
  return finish(fsutil::Fsync(fd, path));
}

}  // namespace vorn::segment
