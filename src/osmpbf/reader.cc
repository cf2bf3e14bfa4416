// The frame layer of the PBF reader: length-prefixed blobs read from the stream, raw or
// zlib-inflated, and the walk from the header blob to each data block.
//
// The stream is a sequence of frames, until it ends at a frame boundary:
//   offset 0   4 bytes    BlobHeader length, unsigned 32-bit big-endian, 1..65536
//   offset 4   length     BlobHeader message: field 1 type (bytes, as text: "OSMHeader",
//                         "OSMData" or another, skipped), field 3 datasize (varint,
//                         1..67108864); field 2 and others ignored; wire types not examined
//   then       datasize   Blob message: field 1 raw (bytes), field 2 raw_size (varint),
//                         field 3 zlib_data (bytes, RFC 1950); other fields (other
//                         compressions) ignored; the last occurrence of each wins
// A raw field, even empty, is the payload; else zlib_data inflates to exactly raw_size bytes
// (at most 67108864; bytes past it are ignored). An "OSMHeader" frame must come before the
// first "OSMData" frame; its contents are not interpreted.
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include "fsutil/fsutil.h"
#include "osmpbf/block.h"
#include "osmpbf/osmpbf.h"
#include "osmpbf/wire.h"

namespace vorn::osmpbf {

const Error ErrNotPBF = Error::Sentinel("osmpbf: not an OSM PBF stream");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrBadFieldKey = Error::Sentinel("osmpbf: bad field key");
const Error ErrBadVarint = Error::Sentinel("osmpbf: bad varint");
const Error ErrBadLength = Error::Sentinel("osmpbf: bad length");
const Error ErrShortFixed64 = Error::Sentinel("osmpbf: short fixed64");
const Error ErrShortFixed32 = Error::Sentinel("osmpbf: short fixed32");

Result<size_t> StringSource::Read(char* dst, size_t n) {
  size_t k = n < data_.size() ? n : data_.size();
  std::memcpy(dst, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(path, O_RDONLY));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Error err = Error::FromErrno(errno, "stat " + path);
    (void)fsutil::CloseFile(fd, path);
    return err;
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, path, int64_t(st.st_size)));
}

FileSource::~FileSource() { (void)fsutil::CloseFile(fd_, path_); }

Result<size_t> FileSource::Read(char* dst, size_t n) { return fsutil::ReadSome(fd_, dst, n, path_); }

// One zlib inflate state kept for the reader's life and reset per blob.
struct Reader::Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

Reader::Reader(Source& src)
    : src_(src),
      header_(std::make_unique_for_overwrite<char[]>(kMaxHeaderSize)),
      inflater_(std::make_unique<Inflater>()),
      scratch_(std::make_unique<BlockScratch>()) {}

Reader::~Reader() = default;

namespace {

// Reads until n bytes are in dst or the stream ends; the count read.
Result<size_t> readFull(Source& src, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ASSIGN_OR_RETURN(size_t k, src.Read(dst + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

// Grows buf to hold n bytes without keeping or zeroing its old contents.
char* reserve(std::unique_ptr<char[]>& buf, size_t& cap, size_t n) {
  if (n > cap) {
    buf = std::make_unique_for_overwrite<char[]>(n);
    cap = n;
  }
  return buf.get();
}

}  // namespace

Error Reader::readPart(char* dst, size_t n, std::string_view what) {
  auto got = readFull(src_, dst, n);
  Error cause = !got.has_value() ? got.error() : *got < n ? ErrUnexpectedEOF : Error();
  if (!cause.ok()) return Wrapf(cause, "osmpbf: {}: {}", what, cause.message());
  bytesRead_ += int64_t(n);
  return Error();
}

Result<std::string_view> Reader::inflate(std::string_view zlib, uint64_t rawSize) {
  // The two header bytes are checked first so that a bad header reads apart from a bad body.
  if (zlib.size() < 2) return Wrapf(ErrUnexpectedEOF, "osmpbf: zlib: {}", ErrUnexpectedEOF.message());
  uint8_t cmf = uint8_t(zlib[0]), flg = uint8_t(zlib[1]);
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256u + flg) % 31 != 0 || (flg & 0x20) != 0) {
    return Errorf("osmpbf: zlib: invalid header");
  }
  char* out = reserve(raw_, rawCap_, size_t(rawSize));
  if (rawSize == 0) return std::string_view(out, 0);
  Inflater& inf = *inflater_;
  if (!inf.ready) {
    if (inflateInit(&inf.zs) != Z_OK) return Errorf("osmpbf: zlib: cannot start inflate");
    inf.ready = true;
  } else if (inflateReset(&inf.zs) != Z_OK) {
    return Errorf("osmpbf: zlib: cannot reset inflate");
  }
  // Blobs are bounded far below 4 GiB, so one call sees all input and output.
  inf.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zlib.data()));
  inf.zs.avail_in = uInt(zlib.size());
  inf.zs.next_out = reinterpret_cast<Bytef*>(out);
  inf.zs.avail_out = uInt(rawSize);
  int rc = ::inflate(&inf.zs, Z_FINISH);
  if (inf.zs.avail_out == 0) return std::string_view(out, size_t(rawSize));
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
    const char* msg = inf.zs.msg != nullptr ? inf.zs.msg : "corrupt data";
    return Errorf("osmpbf: zlib body: {}", msg);
  }
  return Wrapf(ErrUnexpectedEOF, "osmpbf: zlib body: {}", ErrUnexpectedEOF.message());
}

Result<bool> Reader::nextBlob(std::string_view& type, std::string_view& payload) {
  char len[4];
  auto read = readFull(src_, len, 4);
  if (!read.has_value()) return Wrapf(read.error(), "osmpbf: header length: {}", read.error().message());
  size_t got = *read;
  if (got == 0) return false;
  if (got < 4) return Wrapf(ErrUnexpectedEOF, "osmpbf: header length: {}", ErrUnexpectedEOF.message());
  bytesRead_ += 4;
  uint32_t hlen = uint32_t(uint8_t(len[0])) << 24 | uint32_t(uint8_t(len[1])) << 16 |
                  uint32_t(uint8_t(len[2])) << 8 | uint32_t(uint8_t(len[3]));
  if (hlen == 0 || hlen > kMaxHeaderSize) return ErrNotPBF;
  RETURN_IF_ERROR(readPart(header_.get(), hlen, "blob header"));

  std::string_view typeBytes;
  uint64_t dataSize = 0;
  RETURN_IF_ERROR(walkProto(std::string_view(header_.get(), hlen),
                            [&](uint64_t field, int, uint64_t v, std::string_view p) {
                              if (field == 1) typeBytes = p;
                              if (field == 3) dataSize = v;
                              return Error();
                            }));
  type_.assign(typeBytes);
  type = type_;
  if (dataSize == 0 || dataSize > kMaxBlobSize) return ErrNotPBF;
  char* body = reserve(body_, bodyCap_, size_t(dataSize));
  RETURN_IF_ERROR(readPart(body, size_t(dataSize), "blob body"));

  bool hasRaw = false, hasZlib = false;
  std::string_view raw, zlib;
  uint64_t rawSize = 0;
  RETURN_IF_ERROR(walkProto(std::string_view(body, size_t(dataSize)),
                            [&](uint64_t field, int, uint64_t v, std::string_view p) {
                              if (field == 1) hasRaw = true, raw = p;
                              if (field == 2) rawSize = v;
                              if (field == 3) hasZlib = true, zlib = p;
                              return Error();
                            }));
  if (hasRaw) {
    payload = raw;
    return true;
  }
  if (!hasZlib) {
    return Errorf("osmpbf: blob {} holds no raw or zlib data (unsupported compression)", Quote(type_));
  }
  if (rawSize > kMaxBlobSize) return ErrNotPBF;
  ASSIGN_OR_RETURN(payload, inflate(zlib, rawSize));
  return true;
}

Result<bool> Reader::next(Block& out, bool withWays) {
  for (;;) {
    std::string_view type, payload;
    ASSIGN_OR_RETURN(bool more, nextBlob(type, payload));
    if (!more) return false;
    if (type == "OSMHeader") {
      sawHeader_ = true;
      continue;
    }
    if (type != "OSMData") continue;
    if (!sawHeader_) return Wrapf(ErrNotPBF, "{}: data before OSMHeader", ErrNotPBF.message());
    RETURN_IF_ERROR(parsePrimitiveBlock(payload, withWays, out, *scratch_));
    return true;
  }
}

}  // namespace vorn::osmpbf
