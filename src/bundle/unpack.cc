// Reading a table package: the Zstandard stream is decompressed into a tar reader, every
// file entry is written into the staging directory under its base name with its SHA-256,
// and the manifest's format and checksums are checked once the archive has been read.
//
// The file: a Zstandard stream (RFC 8878; frames of magic 28 b5 2f fd, skippable frames
// allowed; nothing after the last frame) holding one tar archive in any common format
// (ustar, pax, GNU). Entries:
//   "manifest.json"   the manifest (see manifest.cc), read up to 16 MiB; a later one replaces
//                     an earlier one, and it need not come first
//   any other name    written to <dir>/<base name>, the part after the last "/" once
//                     trailing slashes are dropped, so no entry lands outside <dir>; a later
//                     entry of the same base name replaces the file; entries that are not
//                     regular files give files of their (empty) content
// Each manifest column with a "file" must then match the digest recorded under exactly that
// name (none recorded counts as empty) with its "sha256".
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <zstd.h>

#include <map>
#include <memory>

#include "bundle/bundle.h"
#include "bundle/sha256.h"
#include "fsutil/fsutil.h"

namespace vorn::bundle {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

// The Zstandard decompressor between the package file and the tar reader.
struct DecompressedFile {
  int fd = -1;
  std::string path;
  ZSTD_DCtx* dctx = nullptr;
  std::unique_ptr<char[]> in, out;
  size_t inCap = 0, outCap = 0;
  ZSTD_inBuffer ib{nullptr, 0, 0};
  bool eof = false;
  bool sawInput = false;
  size_t frameLeft = 0;  // ZSTD_decompressStream's last hint: 0 once a frame is complete
  Error err;

  ~DecompressedFile() { ZSTD_freeDCtx(dctx); }

  // The next decompressed bytes: their count, 0 at the clean end of the stream.
  Result<size_t> fill() {
    for (;;) {
      if (ib.pos == ib.size && !eof) {
        ASSIGN_OR_RETURN(size_t n, fsutil::ReadSome(fd, in.get(), inCap, path));
        if (n == 0) {
          eof = true;
        } else {
          sawInput = true;
          ib = ZSTD_inBuffer{in.get(), n, 0};
        }
      }
      ZSTD_outBuffer ob{out.get(), outCap, 0};
      if (ib.pos < ib.size || frameLeft != 0) {
        size_t r = ZSTD_decompressStream(dctx, &ob, &ib);
        if (ZSTD_isError(r)) return Errorf("bundle: zstd: {}", ZSTD_getErrorName(r));
        frameLeft = r;
        if (ob.pos > 0) return ob.pos;
      }
      if (eof && ib.pos == ib.size) {
        if (!sawInput) return Errorf("bundle: zstd: empty file, not a Zstandard stream");
        if (frameLeft != 0) return Errorf("bundle: zstd: the stream ends inside a frame");
        return size_t(0);
      }
    }
  }
};

la_ssize_t readDecompressed(struct archive* a, void* ctx, const void** buf) {
  auto* f = static_cast<DecompressedFile*>(ctx);
  *buf = f->out.get();
  auto n = f->fill();
  if (!n.has_value()) {
    f->err = n.error();
    archive_set_error(a, EIO, "%s", f->err.message().c_str());
    return -1;
  }
  return la_ssize_t(*n);
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

Error archiveError(struct archive* a, const DecompressedFile& f) {
  if (!f.err.ok()) return f.err;
  const char* msg = archive_error_string(a);
  return Errorf("bundle: tar: {}", msg != nullptr ? msg : "read failed");
}

// The entry name's last element, trailing slashes dropped.
std::string_view baseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Error readManifest(struct archive* a, const DecompressedFile& f, char* buf, std::string& text) {
  text.clear();
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, kCopyChunk);
    if (n < 0) return archiveError(a, f);
    if (n == 0) return Error();
    size_t room = kMaxManifestBytes - text.size();
    text.append(buf, size_t(n) < room ? size_t(n) : room);
    // Past the limit the rest is read and dropped, so the archive stays in step.
  }
}

// The bytes an unpack may still write; every entry's content is counted against it.
struct unpackBudget {
  int64_t left;
  int64_t limit;
  Error take(size_t n) {
    if (int64_t(n) > left) return Errorf("bundle: the package unpacks past {} bytes — refused", limit);
    left -= int64_t(n);
    return {};
  }
};

Result<std::string> writeEntryFile(struct archive* a, const DecompressedFile& f, const std::string& dst, char* buf,
                                   unpackBudget& budget) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  Sha256 sha;
  Error err;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, kCopyChunk);
    if (n < 0) err = archiveError(a, f);
    if (n <= 0) break;
    std::string_view chunk(buf, size_t(n));
    err = budget.take(chunk.size());
    if (!err.ok()) break;
    sha.Update(chunk);
    err = fsutil::WriteAll(fd, chunk, dst);
    if (!err.ok()) break;
  }
  Error closed = fsutil::CloseFile(fd, dst);
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(closed);
  std::string hex = sha.Hex();
  if (hex.empty()) return Errorf("bundle: SHA-256 of {} failed", dst);
  return hex;
}

}  // namespace

Result<Manifest> Unpack(const std::string& path, const std::string& dir, int64_t maxBytes) {
  const int64_t limit = maxBytes < kMaxUnpackBytes ? maxBytes : kMaxUnpackBytes;
  unpackBudget budget{limit, limit};
  int entries = 0;
  DecompressedFile f;
  f.path = path;
  ASSIGN_OR_RETURN(f.fd, fsutil::OpenFile(path, O_RDONLY));
  struct Closer {
    DecompressedFile& f;
    ~Closer() { (void)fsutil::CloseFile(f.fd, f.path); }
  } closer{f};
  f.dctx = ZSTD_createDCtx();
  if (f.dctx == nullptr) return Errorf("bundle: zstd: cannot start a decompressor");
  f.inCap = ZSTD_DStreamInSize();
  f.outCap = ZSTD_DStreamOutSize();
  f.in = std::make_unique_for_overwrite<char[]>(f.inCap);
  f.out = std::make_unique_for_overwrite<char[]>(f.outCap);

  ArchivePtr a(archive_read_new(), archive_read_free);
  if (a == nullptr) return Errorf("bundle: tar: cannot start a reader");
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open(a.get(), &f, nullptr, readDecompressed, nullptr) != ARCHIVE_OK) {
    return archiveError(a.get(), f);
  }

  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  bool haveManifest = false;
  Manifest manifest;
  std::string text;
  std::map<std::string, std::string, std::less<>> digests;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a.get(), f);
    if (++entries > kMaxUnpackEntries) {
      return Errorf("bundle: the package holds more than {} entries — refused", kMaxUnpackEntries);
    }
    const char* raw = archive_entry_pathname(e);
    std::string_view name = baseName(raw != nullptr ? raw : "");
    if (name.empty() || name == "." || name == "..") {
      return Errorf("bundle: entry {} names no file", Quote(raw != nullptr ? raw : ""));
    }
    if (name == "manifest.json") {
      RETURN_IF_ERROR(readManifest(a.get(), f, buf.get(), text));
      ASSIGN_OR_RETURN(manifest, DecodeManifest(text));
      if (manifest.Format != FormatVersion) {
        return Errorf("bundle: format {}, this node speaks {}", manifest.Format, FormatVersion);
      }
      haveManifest = true;
      continue;
    }
    std::string dst = dir + "/" + std::string(name);
    ASSIGN_OR_RETURN(std::string digest, writeEntryFile(a.get(), f, dst, buf.get(), budget));
    digests[std::string(name)] = std::move(digest);
  }
  // The tar reader stops at the end-of-archive records: read the stream to its end, so that
  // a cut or trailing bytes are refused like any other damage.
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, f.fill());
    if (n == 0) break;
  }
  if (!haveManifest) return Errorf("bundle: no manifest.json");
  for (const Channel& c : manifest.Channels) {
    if (c.File.empty()) continue;
    auto d = digests.find(c.File);
    std::string_view got = d == digests.end() ? std::string_view() : std::string_view(d->second);
    if (got != c.SHA256) return Errorf("bundle: checksum mismatch on {} — corrupt or tampered", c.File);
  }
  return manifest;
}

}  // namespace vorn::bundle
