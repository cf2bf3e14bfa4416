// The pack writer: streams the segments of one part into path + ".tmp", then writes the
// row records, entity list, postings, directory and tail, syncs, and renames the file into place.
//
// Pack, version 6 (u32 little-endian, uvarint LEB128, CRC-32C):
//   0            magic "VOPK"
//   4            version, 1 byte (6)
//   5            table id uvarint  -- header end
//   header end   channel data: the stored bytes of every directory entry, in write order
//   records      the row records (bytes the engine lays out), then u32 CRC of those bytes;
//                absent (length 0) when the writer was given none
//   entity list  uvarint count, then per entity (distinct, ascending bytewise)
//                uvarint length + bytes
//   postings     uvarint channel count, then per channel by ascending id: uvarint channel id,
//                uvarint n, then n times (8-byte little-endian hash, uvarint block),
//                sorted by (hash, block) as unsigned numbers
//   directory    uvarint entry count, then per entry in write order: uvarint channel id,
//                kind 1 byte, uvarint offset (from the pack's first byte), uvarint length,
//                uvarint rawLen, uvarint enc (0 plain segment image, 1 one Zstandard frame)
//   size - 24    u32 CRC of header, entity list, postings and directory, in this order (the
//                records carry their own, so opening a pack never reads them)
//   size - 20    u32 entity list length
//   size - 16    u32 postings length
//   size - 12    u32 records length (their CRC included)
//   size - 8     u32 directory length
//   size - 4     magic "VOPK"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fsutil/fsutil.h"
#include "enc/enc.h"
#include "segment/format.h"
#include "segment/mapped_file.h"
#include "segment/segment.h"

namespace vorn::segment {

using namespace detail;

// Buffered writes to the temporary file; the first error sticks.
class PackWriter::FileSink : public Sink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileSink() override { closeFd(); }

  Error Write(std::string_view bytes) override {
    if (!err_.ok()) return err_;
    if (buf_.size() + bytes.size() > kBufferCap) {
      RETURN_IF_ERROR(Flush());
      if (bytes.size() >= kBufferCap) return writeAll(bytes);
    }
    buf_.append(bytes);
    return {};
  }
  Error Flush() {
    if (!err_.ok()) return err_;
    Error err = writeAll(buf_);
    buf_.clear();
    return err;
  }
  Error Sync() {
    if (Error err = fsutil::Fsync(fd_, path_); !err.ok()) return err_ = err;
    return {};
  }
  Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0) return fsutil::CloseFile(fd, path_);
    return {};
  }
  void closeFd() { (void)Close(); }

 private:
  static constexpr size_t kBufferCap = 1 << 20;
  Error writeAll(std::string_view b) {
    if (Error err = fsutil::WriteAll(fd_, b, path_); !err.ok()) return err_ = err;
    return {};
  }
  int fd_;
  std::string path_;
  std::string buf_;
  Error err_;
};

Result<std::unique_ptr<PackWriter>> PackWriter::Create(const std::string& path, uint32_t table) {
  std::string tmp = path + ".tmp";
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  std::unique_ptr<PackWriter> w(new PackWriter());
  w->path_ = path;
  w->file_ = std::make_unique<FileSink>(fd, tmp);
  w->table_ = table;
  w->header_.append(kPackMagic, 4);
  w->header_.push_back(char(packVersion));
  PutUvarint(w->header_, table);
  if (Error err = w->file_->Write(w->header_); !err.ok()) {
    w->Discard();
    return err;
  }
  w->pos_ = w->header_.size();
  return w;
}

PackWriter::~PackWriter() {
  if (!done_) Discard();
}

Result<Writer*> PackWriter::Channel(uint32_t channel, Kind kind, int blockRows, bool indexed) {
  if (done_) return Errorf("segment: pack writer is closed");
  if (cur_ != nullptr) return Errorf("segment: channel {} is still being written", cur_->meta().Channel);
  cur_ = std::make_unique<Writer>(*file_, Meta{table_, channel, kind}, blockRows);
  cur_->SetIndexed(indexed);
  return cur_.get();
}

void PackWriter::NoteEntity(std::string_view entity) {
  // Rows arrive grouped by entity, so most calls repeat the last one.
  if (lastNoted_ == entity && !entities_.empty()) return;
  if (!entities_.contains(entity)) entities_.emplace(entity);
  lastNoted_.assign(entity);
}

Error PackWriter::EndChannel() {
  if (cur_ == nullptr) return Errorf("segment: no channel is being written");
  std::unique_ptr<Writer> w = std::move(cur_);
  ASSIGN_OR_RETURN(uint64_t n, w->Seal());
  if (n == 0) return {};
  dir_.push_back(Entry{w->meta().Channel, w->meta().Kind, pos_, n, n, EncPlain});
  pos_ += n;
  if (!w->Postings().empty())
    postings_[w->meta().Channel].assign(w->Postings().begin(), w->Postings().end());
  return {};
}

Error PackWriter::AddRawChannel(uint32_t channel, const RawChannel& raw,
                                std::span<const Posting> postings) {
  if (done_) return Errorf("segment: pack writer is closed");
  if (cur_ != nullptr) return Errorf("segment: channel {} is still being written", cur_->meta().Channel);
  if (raw.Enc > EncZstdFrame) return Errorf("segment: unknown channel encoding {}", int(raw.Enc));
  if (raw.Enc == EncZstdFrame && raw.RawLen == 0)
    return Errorf("segment: EncZstdFrame channel {} without its uncompressed size", channel);
  uint64_t rawLen = raw.Enc == EncPlain ? raw.Data.size() : raw.RawLen;
  RETURN_IF_ERROR(file_->Write(raw.Data));
  dir_.push_back(Entry{channel, raw.Kind, pos_, raw.Data.size(), rawLen, raw.Enc});
  pos_ += raw.Data.size();
  if (!postings.empty()) postings_[channel].assign(postings.begin(), postings.end());
  return {};
}

Error PackWriter::Close() {
  if (done_) return Errorf("segment: pack writer is closed");
  if (cur_ != nullptr) return Errorf("segment: channel {} is still being written", cur_->meta().Channel);

  std::vector<std::string_view> ents(entities_.begin(), entities_.end());
  std::sort(ents.begin(), ents.end());
  std::string entList;
  PutUvarint(entList, ents.size());
  for (std::string_view e : ents) {
    PutUvarint(entList, e.size());
    entList.append(e);
  }

  std::string dir;
  PutUvarint(dir, dir_.size());
  for (const Entry& e : dir_) {
    PutUvarint(dir, e.channel);
    dir.push_back(char(e.kind));
    PutUvarint(dir, e.offset);
    PutUvarint(dir, e.length);
    PutUvarint(dir, e.rawLen);
    PutUvarint(dir, uint64_t(e.enc));
  }

  std::vector<uint32_t> chans;
  for (auto& [ch, list] : postings_) {
    chans.push_back(ch);
    std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) {
      return a.Hash != b.Hash ? a.Hash < b.Hash : a.Block < b.Block;
    });
  }
  std::sort(chans.begin(), chans.end());
  std::string post;
  PutUvarint(post, chans.size());
  for (uint32_t ch : chans) {
    const std::vector<Posting>& list = postings_[ch];
    PutUvarint(post, ch);
    PutUvarint(post, list.size());
    for (const Posting& p : list) {
      PutU64(post, p.Hash);
      PutUvarint(post, p.Block);
    }
  }

  std::string recs;
  if (!records_.empty()) {
    recs = std::move(records_);
    PutU32(recs, Crc32c(recs));
  }
  // The tail holds each section's length in 32 bits; a larger one would write a bad pack.
  if (entList.size() > UINT32_MAX || post.size() > UINT32_MAX || dir.size() > UINT32_MAX ||
      recs.size() > UINT32_MAX) {
    Discard();
    return Errorf("segment: pack section too large");
  }
  uint32_t crc = Crc32c(header_);
  crc = Crc32cExtend(crc, entList.data(), entList.size());
  crc = Crc32cExtend(crc, post.data(), post.size());
  crc = Crc32cExtend(crc, dir.data(), dir.size());
  std::string tail = std::move(recs);
  const size_t recLen = tail.size();
  tail.append(entList);
  tail.append(post);
  tail.append(dir);
  PutU32(tail, crc);
  PutU32(tail, uint32_t(entList.size()));
  PutU32(tail, uint32_t(post.size()));
  PutU32(tail, uint32_t(recLen));
  PutU32(tail, uint32_t(dir.size()));
  tail.append(kPackMagic, 4);

  std::string tmp = path_ + ".tmp";
  Error err = file_->Write(tail);
  if (err.ok()) err = file_->Flush();
  if (err.ok()) err = file_->Sync();
  if (err.ok()) err = file_->Close();
  if (!err.ok()) {
    Discard();
    return err;
  }
  if (err = fsutil::Rename(tmp, path_); !err.ok()) {
    Discard();  // the temporary file goes with the failure
    return err;
  }
  done_ = true;
  return fsutil::SyncParent(path_);
}

namespace {
// The temporary file's mapping that read-back channels view.
struct writtenMap {
  int fd = -1;
  void* addr = nullptr;
  size_t len = 0;
  ~writtenMap() { (void)UnmapFile(fd, addr, len); }
};
}  // namespace

Result<std::vector<std::pair<uint32_t, std::shared_ptr<const Reader>>>> PackWriter::ReadBack() {
  if (done_) return Errorf("segment: pack writer is closed");
  if (cur_ != nullptr) return Errorf("segment: channel {} is still being written", cur_->meta().Channel);
  RETURN_IF_ERROR(file_->Flush());
  ASSIGN_OR_RETURN(MappedFile m, MapFile(path_ + ".tmp", header_.size(), ErrCorrupt));
  auto held = std::make_shared<writtenMap>();
  held->fd = m.fd;
  held->addr = m.addr;
  held->len = m.len;
  const std::string_view data(static_cast<const char*>(m.addr), m.len);
  std::vector<std::pair<uint32_t, std::shared_ptr<const Reader>>> out;
  for (const Entry& e : dir_) {
    if (!RangeWithin(e.offset, e.length, 0, data.size())) return ErrCorrupt;
    const std::string_view stored = data.substr(size_t(e.offset), size_t(e.length));
    std::unique_ptr<Reader> r;
    if (e.enc == EncPlain) {
      ASSIGN_OR_RETURN(r, Reader::FromView(stored));
    } else {
      std::string image;
      if (!enc::ZstdDecompress(stored, size_t(e.rawLen), image).ok() || image.size() != e.rawLen) return ErrCorrupt;
      ASSIGN_OR_RETURN(r, Reader::FromOwned(std::move(image)));
    }
    const Reader* raw = r.release();
    std::shared_ptr<const Reader> shared(raw, [held](const Reader* p) { delete p; });
    std::erase_if(out, [&](const auto& c) { return c.first == e.channel; });  // a later entry wins
    out.emplace_back(e.channel, std::move(shared));
  }
  return out;
}

void PackWriter::Discard() {
  if (done_) return;
  done_ = true;
  cur_.reset();
  if (file_ != nullptr) file_->closeFd();
  (void)fsutil::RemoveFile(path_ + ".tmp");
}

}  // namespace vorn::segment
