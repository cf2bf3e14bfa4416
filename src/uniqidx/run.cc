// Unique-index run files: the writer, the reader and the point lookup of one run.
//
// A run is one immutable, sorted list of key -> row id entries (an empty row id is a
// tombstone). All fixed-width integers are little-endian; uvarint is unsigned LEB128.
//
// Header, 8 bytes at offset 0:
//   0  4  magic "VUIX"
//   4  2  version, unsigned 16-bit, 1 (the only version written and read)
//   6  2  reserved, written as zero, not examined
//
// Data blocks from offset 8, back to back, keys strictly ascending over the whole file; every
// block but the last holds exactly 256 entries, a run without entries has no block. A block:
//   0   4       count: entries in the body, 1 to 256
//   4   4       length: body length in bytes
//   8   4       crc: CRC-32 (IEEE polynomial) of the body
//   12  length  body: count entries, each
//                 uvarint key length, key bytes, uvarint row id length, row id bytes
//
// Trailer, from indexPos (the byte after the last block; 8 when there is none):
//   block index at indexPos:  u32 block count N; N times { uvarint first-key length,
//                             first key, u64 offset of the block header, u32 body length,
//                             u32 entry count }
//   Bloom filter at bloomPos: u32 filter length B; B bytes of filter bits
//   meta at metaPos:          u32 input count M; M u64 sequence numbers of the runs a merge
//                             consumed, newest first
//
// Footer, the last 60 bytes:
//   0   4  magic "VUIE"
//   4   8  indexPos
//   12  8  bloomPos
//   20  8  metaPos
//   28  8  entries (tombstones included)
//   36  8  tombstones
//   44  8  watermark, signed 64-bit
//   52  4  CRC-32 (IEEE) of the trailer bytes [indexPos, size-60) followed by footer bytes 0..51
//   56  4  magic "VUIX"
//
// Bloom filter: m = 8*B bits (m a power of two, at least 512, about 10 bits per expected
// entry); bit k is bit (k & 7) of byte (k >> 3). For a key, h1 = FNV-1a 64 of its bytes and
// h2 = (h1 >> 33) | 1; probe i (0..5) is bit (h1 + i*h2) & (m-1). Every key, tombstones
// included, is added; a filter of length 0 lets every key through.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "fsutil/fsutil.h"
#include "segment/segment.h"
#include "uniqidx/run_internal.h"

namespace vorn::uniqidx {

uint64_t KeyHash(std::string_view key) { return segment::HashValue(key); }

namespace detail {

Error decodeEntries(std::string_view body, uint32_t count, std::vector<EntryView>& out) {
  out.clear();
  out.reserve(std::min<size_t>(count, body.size() / 2));
  for (uint32_t i = 0; i < count; i++) {
    uint64_t n;
    if (!GetUvarint(body, &n) || n > body.size()) return ErrCorrupt;
    std::string_view key = body.substr(0, size_t(n));
    body.remove_prefix(size_t(n));
    if (!GetUvarint(body, &n) || n > body.size()) return ErrCorrupt;
    out.emplace_back(key, body.substr(0, size_t(n)));
    body.remove_prefix(size_t(n));
  }
  return Error();
}

}  // namespace detail

using namespace detail;

namespace {

uint32_t crc32IEEE(uint32_t crc, std::string_view b) {
  // zlib takes a uInt length; blocks and trailers stay far below 4 GiB, but chunk anyway.
  while (!b.empty()) {
    size_t n = std::min<size_t>(b.size(), 1u << 30);
    crc = uint32_t(::crc32(crc, reinterpret_cast<const Bytef*>(b.data()), uInt(n)));
    b.remove_prefix(n);
  }
  return crc;
}

Error sysError(std::string_view op, const std::string& path) {
  int e = errno;
  return Error::FromErrno(e, fmt::format("{} {}", op, path));
}

// Reads exactly n bytes at off through the file layer.
Error readAt(int fd, char* buf, size_t n, uint64_t off, const std::string& path) {
  return fsutil::ReadFullAt(fd, buf, n, int64_t(off), path);
}

// The state of one run being written through a 1 MiB buffer.
class runWriter {
 public:
  runWriter(int fd, std::string tmp, uint64_t expected) : fd_(fd), tmp_(std::move(tmp)) {
    wbuf_.reserve(kWriteBuffer);
    // Capped where the reader's 1 GiB limit would refuse the filter.
    bloom_.assign(BloomBytes(expected, kMinBloomBits, kMaxBloom * 8), '\0');
  }

  Error start() {
    std::string h = "VUIX";
    PutU16(h, kFormatVersion);
    PutU16(h, 0);
    off_ = h.size();
    return write(h);
  }

  Error add(std::string_view key, std::string_view entity) {
    if (entries_ > 0 && !(key > std::string_view(last_))) {
      return Errorf("uniqidx: entries out of order ({} after {})", Quote(key), Quote(last_));
    }
    if (count_ == 0) first_.assign(key);
    PutUvarint(buf_, key.size());
    buf_.append(key);
    PutUvarint(buf_, entity.size());
    buf_.append(entity);
    BloomAdd(bloom_, KeyHash(key));
    count_++;
    entries_++;
    if (entity.empty()) tombs_++;
    last_.assign(key);
    if (count_ == kBlockEntries) return flushBlock();
    return Error();
  }

  Result<Meta> finish(int64_t watermark, std::span<const uint64_t> inputs) {
    RETURN_IF_ERROR(flushBlock());
    std::string t;
    const uint64_t indexPos = off_;
    PutU32(t, uint32_t(blocks_.size()));
    for (const Block& b : blocks_) {
      PutUvarint(t, b.first.size());
      t.append(b.first);
      PutU64(t, b.offset);
      PutU32(t, b.length);
      PutU32(t, b.count);
    }
    const uint64_t bloomPos = indexPos + t.size();
    PutU32(t, uint32_t(bloom_.size()));
    t.append(bloom_);
    const uint64_t metaPos = indexPos + t.size();
    PutU32(t, uint32_t(inputs.size()));
    for (uint64_t in : inputs) PutU64(t, in);
    t.append("VUIE");
    PutU64(t, indexPos);
    PutU64(t, bloomPos);
    PutU64(t, metaPos);
    PutU64(t, entries_);
    PutU64(t, tombs_);
    PutU64(t, uint64_t(watermark));
    PutU32(t, crc32IEEE(0, t));  // the trailer and the 52 footer bytes before the checksum
    t.append("VUIX");
    RETURN_IF_ERROR(write(t));
    RETURN_IF_ERROR(flushBuffer());
    RETURN_IF_ERROR(fsutil::Fsync(fd_, tmp_));
    Meta m;
    m.Entries = entries_;
    m.Tombstones = tombs_;
    m.Watermark = watermark;
    m.Inputs.assign(inputs.begin(), inputs.end());
    m.Blocks = uint32_t(blocks_.size());
    return m;
  }

 private:
  struct Block {
    std::string first;
    uint64_t offset;
    uint32_t length;
    uint32_t count;
  };

  Error flushBlock() {
    if (count_ == 0) return Error();
    char h[kBlockHeaderSize];
    StoreU32(h, count_);
    StoreU32(h + 4, uint32_t(buf_.size()));
    StoreU32(h + 8, crc32IEEE(0, buf_));
    RETURN_IF_ERROR(write(std::string_view(h, sizeof h)));
    RETURN_IF_ERROR(write(buf_));
    blocks_.push_back(Block{first_, off_, uint32_t(buf_.size()), count_});
    off_ += buf_.size() + kBlockHeaderSize;
    buf_.clear();
    count_ = 0;
    return Error();
  }

  Error write(std::string_view data) {
    if (wbuf_.size() + data.size() > kWriteBuffer) RETURN_IF_ERROR(flushBuffer());
    if (data.size() >= kWriteBuffer) return fsutil::WriteAll(fd_, data, tmp_);
    wbuf_.append(data);
    return Error();
  }

  Error flushBuffer() {
    Error err = fsutil::WriteAll(fd_, wbuf_, tmp_);
    wbuf_.clear();
    return err;
  }

  int fd_;
  std::string tmp_;
  std::string wbuf_;
  uint64_t off_ = 0;
  std::string buf_;
  uint32_t count_ = 0;
  std::string first_, last_;
  std::vector<Block> blocks_;
  std::string bloom_;
  uint64_t entries_ = 0, tombs_ = 0;
};

}  // namespace

namespace detail {

Result<Meta> writeRun(const std::string& path, uint64_t expected, int64_t watermark,
                      std::span<const uint64_t> inputs, absl::FunctionRef<Error(AddFn)> produce) {
  const std::string tmp = path + ".tmp";
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  auto fail = [&](Error err) -> Result<Meta> {
    if (fd >= 0) (void)fsutil::CloseFile(fd, tmp);
    (void)fsutil::RemoveFile(tmp);
    return err;
  };
  Result<Meta> meta;
  {
    runWriter w(fd, tmp, expected);
    if (Error err = w.start(); !err.ok()) return fail(err);
    Error err = produce([&w](std::string_view k, std::string_view e) { return w.add(k, e); });
    if (!err.ok()) return fail(err);
    meta = w.finish(watermark, inputs);
    if (!meta.has_value()) return fail(meta.error());
  }
  Error closed = fsutil::CloseFile(fd, tmp);
  fd = -1;
  if (!closed.ok()) return fail(closed);
  // A failed rename leaves the temporary file, removed here; a failed directory sync comes
  // after the file already stands under its final name.
  if (Error err = fsutil::RenameSync(tmp, path); !err.ok()) {
    (void)fsutil::RemoveFile(tmp);
    return err;
  }
  return meta;
}

}  // namespace detail

Result<Meta> WriteRun(const std::string& path, std::span<const Entry> entries, int64_t watermark,
                      std::span<const uint64_t> inputs) {
  return writeRun(path, entries.size(), watermark, inputs, [&](AddFn add) -> Error {
    for (const Entry& e : entries) RETURN_IF_ERROR(add(e.Key, e.Entity));
    return Error();
  });
}

// ---- reading ---------------------------------------------------------------------------

namespace {

Error corrupt(const std::string& path, std::string_view what) {
  return Wrapf(ErrCorrupt, "{}: {} {}", ErrCorrupt.message(), path, what);
}

// Sequential little-endian reads over a byte range.
struct byteReader {
  std::string_view in;
  bool u32(uint32_t* v) {
    if (in.size() < 4) return false;
    *v = LoadU32(in.data());
    in.remove_prefix(4);
    return true;
  }
  bool u64(uint64_t* v) {
    if (in.size() < 8) return false;
    *v = LoadU64(in.data());
    in.remove_prefix(8);
    return true;
  }
  bool bytes(size_t n, std::string_view* out) {
    if (in.size() < n) return false;
    *out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
};

}  // namespace

Run::~Run() {
  // The mapping outlives Close: a lookup may still read from it until the last owner lets
  // the run go.
  if (map_ != nullptr) ::munmap(const_cast<char*>(map_), mapLen_);
  if (fd_ >= 0) ::close(fd_);
}

Error Run::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  return fsutil::CloseFile(fd, path_);
}

int64_t Run::FileSize() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return int64_t(st.st_size);
}

Result<std::unique_ptr<Run>> OpenRun(const std::string& path, uint64_t seq, RunAccess access) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(path, O_RDONLY));
  std::unique_ptr<Run> r(new Run());  // closes fd on every early return
  r->fd_ = fd;
  r->path_ = path;
  r->seq_ = seq;

  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", path);
  const uint64_t size = uint64_t(st.st_size);
  if (size < kHeaderSize + kFooterSize) return corrupt(path, "is too short");

  char header[kHeaderSize];
  Error err = readAt(fd, header, sizeof header, 0, path);
  if (!err.ok() || std::string_view(header, 4) != "VUIX" ||
      LoadU16(header + 4) != kFormatVersion) {
    return corrupt(path, "has a bad header");
  }

  char footer[kFooterSize];
  RETURN_IF_ERROR(readAt(fd, footer, sizeof footer, size - kFooterSize, path));
  if (std::string_view(footer, 4) != "VUIE" || std::string_view(footer + 56, 4) != "VUIX") {
    return corrupt(path, "has a bad footer");
  }
  const uint64_t indexPos = LoadU64(footer + 4);
  const uint64_t bloomPos = LoadU64(footer + 12);
  const uint64_t metaPos = LoadU64(footer + 20);
  if (indexPos < kHeaderSize || indexPos > size - kFooterSize || bloomPos < indexPos ||
      metaPos < bloomPos) {
    return corrupt(path, "footer offsets");
  }

  std::string trailer(size_t(size - kFooterSize - indexPos), '\0');
  RETURN_IF_ERROR(readAt(fd, trailer.data(), trailer.size(), indexPos, path));
  uint32_t crc = crc32IEEE(crc32IEEE(0, trailer), std::string_view(footer, 52));
  if (crc != LoadU32(footer + 52)) return corrupt(path, "trailer checksum");

  byteReader in{trailer};
  uint32_t nblocks;
  if (!in.u32(&nblocks)) return corrupt(path, "index");
  // Every index entry takes at least 17 bytes: no reservation beyond what the trailer holds.
  r->blocks_.reserve(std::min<size_t>(nblocks, in.in.size() / 17));
  int64_t resident = 0;
  for (uint32_t i = 0; i < nblocks; i++) {
    uint64_t klen;
    std::string_view key;
    if (!GetUvarint(in.in, &klen) || klen > kMaxIndexKey || !in.bytes(size_t(klen), &key)) {
      return corrupt(path, "index key");
    }
    Run::blockRef b;
    b.first.assign(key);
    if (!in.u64(&b.offset)) return ErrCorrupt;
    if (!in.u32(&b.length) || !in.u32(&b.count)) return corrupt(path, "bloom");
    resident += int64_t(b.first.size()) + 24;
    r->blocks_.push_back(std::move(b));
  }
  uint32_t blen;
  std::string_view bloom;
  if (!in.u32(&blen) || blen > kMaxBloom || !in.bytes(blen, &bloom)) return corrupt(path, "bloom");
  r->bloom_.assign(bloom);
  resident += int64_t(r->bloom_.size());

  uint32_t ninputs;
  if (in.u32(&ninputs)) {
    for (uint32_t i = 0; i < ninputs; i++) {
      uint64_t v;
      if (!in.u64(&v)) break;
      r->meta_.Inputs.push_back(v);
    }
  }
  r->meta_.Entries = LoadU64(footer + 28);
  r->meta_.Tombstones = LoadU64(footer + 36);
  r->meta_.Watermark = int64_t(LoadU64(footer + 44));
  r->meta_.Blocks = nblocks;
  r->verified_ = std::make_unique<std::atomic<bool>[]>(r->blocks_.size());
  r->indexPos_ = indexPos;
  r->resident_ = resident;
  // Run files never change once written: their blocks are read from a mapping. Without one
  // (no address space left) the positioned reads serve.
  if (access == RunAccess::Mapped) {
    if (void* m = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0); m != MAP_FAILED) {
      r->map_ = static_cast<const char*>(m);
      r->mapLen_ = size_t(size);
    }
  }
  return r;
}

Error Run::checkBlock(size_t i, std::string_view block, bool trusted) const {
  const blockRef& b = blocks_[i];
  if (LoadU32(block.data()) != b.count || LoadU32(block.data() + 4) != b.length) {
    return corrupt(path_, fmt::format("block {}", i));
  }
  if (trusted && verified_[i].load(std::memory_order_relaxed)) return Error();
  if (LoadU32(block.data() + 8) != crc32IEEE(0, block.substr(kBlockHeaderSize))) {
    return corrupt(path_, fmt::format("block {}", i));
  }
  verified_[i].store(true, std::memory_order_relaxed);
  return Error();
}

Result<std::string_view> Run::blockBytes(size_t i, std::string& buf, bool trusted) const {
  const blockRef& b = blocks_[i];
  // A block lies between the header and the trailer; anything else cannot be read.
  if (b.offset < kHeaderSize || b.offset > indexPos_ ||
      uint64_t(b.length) + kBlockHeaderSize > indexPos_ - b.offset) {
    return corrupt(path_, fmt::format("block {}", i));
  }
  const size_t n = size_t(b.length) + kBlockHeaderSize;
  std::string_view block;
  if (map_ != nullptr) {
    block = std::string_view(map_ + b.offset, n);
  } else {
    buf.resize(n);
    RETURN_IF_ERROR(readAt(fd_, buf.data(), buf.size(), b.offset, path_));
    block = buf;
  }
  RETURN_IF_ERROR(checkBlock(i, block, trusted));
  return block;
}

Error Run::readBody(size_t i, std::string& buf, bool trusted) const {
  ASSIGN_OR_RETURN(std::string_view block, blockBytes(i, buf, trusted));
  if (block.data() != buf.data()) buf.assign(block);
  return Error();
}

Result<std::vector<Entry>> Run::ReadBlock(size_t i) const {
  std::string buf;
  RETURN_IF_ERROR(readBody(i, buf, false));
  std::vector<EntryView> views;
  RETURN_IF_ERROR(decodeEntries(std::string_view(buf).substr(kBlockHeaderSize), blocks_[i].count,
                                views));
  std::vector<Entry> out;
  out.reserve(views.size());
  for (const auto& [k, e] : views) out.push_back(Entry{std::string(k), std::string(e)});
  return out;
}

void Run::PrefetchProbes(uint64_t h1) const { BloomPrefetch(bloom_, h1); }

Result<RunHit> Run::Lookup(std::string_view key) const { return LookupHashed(key, KeyHash(key)); }

Result<RunHit> Run::LookupHashed(std::string_view key, uint64_t hash) const {
  if (blocks_.empty() || !BloomMayContain(bloom_, hash) || key < std::string_view(blocks_[0].first)) {
    return RunHit{};
  }
  // The last block whose first key is not above key.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), key,
                             [](std::string_view k, const blockRef& b) { return k < b.first; });
  size_t i = size_t(it - blocks_.begin()) - 1;
  thread_local std::string buf;
  ASSIGN_OR_RETURN(std::string_view block, blockBytes(i, buf, true));
  // Entries are varint-framed: walk them in order, stopping at the first key not below key.
  std::string_view body = block.substr(kBlockHeaderSize);
  for (uint32_t n = 0; n < blocks_[i].count; n++) {
    uint64_t len;
    if (!GetUvarint(body, &len) || len > body.size()) return ErrCorrupt;
    std::string_view k = body.substr(0, size_t(len));
    body.remove_prefix(size_t(len));
    if (!GetUvarint(body, &len) || len > body.size()) return ErrCorrupt;
    std::string_view e = body.substr(0, size_t(len));
    body.remove_prefix(size_t(len));
    int c = k.compare(key);
    if (c < 0) continue;
    if (c > 0) break;
    if (e.empty()) return RunHit{State::Tombstone, {}};
    return RunHit{State::Present, std::string(e)};
  }
  return RunHit{};
}

// ---- block cursor ----------------------------------------------------------------------

Result<bool> blockCursor::load() {
  entries_.clear();
  pos_ = 0;
  while (next_ < run_->blocks_.size()) {
    size_t i = next_++;
    RETURN_IF_ERROR(run_->readBody(i, body_, false));
    RETURN_IF_ERROR(decodeEntries(std::string_view(body_).substr(kBlockHeaderSize),
                                  run_->blocks_[i].count, entries_));
    if (!entries_.empty()) return true;
  }
  return false;
}

Result<bool> blockCursor::advance() {
  if (++pos_ < entries_.size()) return true;
  return load();
}

}  // namespace vorn::uniqidx
