// Writing a table package: the manifest and each column's segment file as tar entries,
// compressed as one Zstandard stream into a temporary file that is renamed into place.
//
// The file is a Zstandard stream (RFC 8878, magic 28 b5 2f fd, default compression level)
// whose content is one tar archive of 512-byte records:
//   per entry  a header record, then the content padded with zeros to a record boundary
//   at the end two zero records, the whole padded to a multiple of 10240 bytes
// Header record (ustar; numbers in octal text, NUL-terminated):
//   0   name[100]      entry name           257 magic[6]   "ustar\0"
//   100 mode[8]        "0000644"            263 version[2] "00"
//   108 uid[8]         0                    265 uname[32]  empty
//   116 gid[8]         0                    297 gname[32]  empty
//   124 size[12]       content length       329 devmajor[8], 337 devminor[8]
//   136 mtime[12]      0 (the Unix epoch)   345 prefix[155] empty
//   148 chksum[8]      sum of the header's bytes with chksum read as spaces
//   156 typeflag[1]    '0' (regular file)   157 linkname[100] empty
// A size past the ustar field's reach is carried by a POSIX extended header ('x') before
// the entry. Entries: "manifest.json" first, then "c_<column>.seg" per column with a file,
// in manifest order.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>

#include <memory>

#include "bundle/bundle.h"
#include "fsutil/fsutil.h"

namespace vorn::bundle {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

// The Zstandard compressor between the tar writer and the temporary file.
struct CompressedFile {
  int fd = -1;
  std::string path;
  ZSTD_CCtx* cctx = nullptr;
  std::unique_ptr<char[]> out;
  size_t outCap = 0;
  Error err;  // the first failure; later writes are refused

  ~CompressedFile() { ZSTD_freeCCtx(cctx); }

  Error pump(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    for (;;) {
      ZSTD_outBuffer ob{out.get(), outCap, 0};
      size_t left = ZSTD_compressStream2(cctx, &ob, &in, mode);
      if (ZSTD_isError(left)) return Errorf("bundle: zstd: {}", ZSTD_getErrorName(left));
      if (ob.pos > 0) RETURN_IF_ERROR(fsutil::WriteAll(fd, std::string_view(out.get(), ob.pos), path));
      bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return Error();
    }
  }
};

la_ssize_t writeCompressed(struct archive* a, void* ctx, const void* data, size_t n) {
  auto* f = static_cast<CompressedFile*>(ctx);
  if (f->err.ok()) {
    ZSTD_inBuffer in{data, n, 0};
    f->err = f->pump(in, ZSTD_e_continue);
  }
  if (!f->err.ok()) {
    archive_set_error(a, EIO, "%s", f->err.message().c_str());
    return -1;
  }
  return la_ssize_t(n);
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// The writer's failure: the compressor's own error when it has one, else libarchive's text.
Error archiveError(struct archive* a, const CompressedFile& f) {
  if (!f.err.ok()) return f.err;
  const char* msg = archive_error_string(a);
  return Errorf("bundle: tar: {}", msg != nullptr ? msg : "write failed");
}

// Writes one entry header (name, mode 0644, size, nothing else) and calls body, which
// writes exactly size bytes of content.
template <class Body>
Error writeEntry(struct archive* a, const CompressedFile& f, const std::string& name, int64_t size, Body&& body) {
  EntryPtr e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), size);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return archiveError(a, f);
  RETURN_IF_ERROR(body());
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return archiveError(a, f);
  return Error();
}

Error writeData(struct archive* a, const CompressedFile& f, std::string_view data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(a, data.data(), data.size());
    if (n <= 0) return archiveError(a, f);
    data.remove_prefix(size_t(n));
  }
  return Error();
}

// Copies a column's segment file into its entry, which declares the size the file had.
Error copyFileEntry(struct archive* a, const CompressedFile& f, const std::string& name, const std::string& src,
                    char* buf) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(src, O_RDONLY));
  struct stat st;
  Error err;
  if (fstat(fd, &st) != 0) err = Error::FromErrno(errno, "stat " + src);
  if (err.ok()) {
    const int64_t size = int64_t(st.st_size);
    err = writeEntry(a, f, name, size, [&]() -> Error {
      int64_t left = size;
      while (left > 0) {
        size_t want = left < int64_t(kCopyChunk) ? size_t(left) : kCopyChunk;
        ASSIGN_OR_RETURN(size_t n, fsutil::ReadSome(fd, buf, want, src));
        if (n == 0) return Errorf("bundle: {} shrank while it was packed", src);
        RETURN_IF_ERROR(writeData(a, f, std::string_view(buf, n)));
        left -= int64_t(n);
      }
      ASSIGN_OR_RETURN(size_t more, fsutil::ReadSome(fd, buf, 1, src));
      if (more != 0) return Errorf("bundle: {} grew while it was packed", src);
      return Error();
    });
  }
  (void)fsutil::CloseFile(fd, src);
  return err;
}

Error writeArchive(CompressedFile& f, const Manifest& m, const std::map<std::string, std::string>& files) {
  ArchivePtr a(archive_write_new(), archive_write_free);
  if (a == nullptr) return Errorf("bundle: tar: cannot start a writer");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open(a.get(), &f, nullptr, writeCompressed, nullptr) != ARCHIVE_OK) {
    return archiveError(a.get(), f);
  }
  ASSIGN_OR_RETURN(std::string json, EncodeManifest(m));
  RETURN_IF_ERROR(writeEntry(a.get(), f, "manifest.json", int64_t(json.size()),
                             [&] { return writeData(a.get(), f, json); }));
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (const Channel& c : m.Channels) {
    if (c.File.empty()) continue;
    auto src = files.find(c.Name);
    if (src == files.end()) return Errorf("bundle: channel {} names {} but no source file was given", Quote(c.Name), Quote(c.File));
    RETURN_IF_ERROR(copyFileEntry(a.get(), f, c.File, src->second, buf.get()));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archiveError(a.get(), f);
  RETURN_IF_ERROR(f.err);
  ZSTD_inBuffer none{nullptr, 0, 0};
  return f.pump(none, ZSTD_e_end);
}

}  // namespace

Error Write(const std::string& path, const Manifest& manifest, const std::map<std::string, std::string>& files) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Errorf("bundle: {} already exists", Quote(path));
  Manifest m = manifest;
  for (Channel& c : m.Channels) {
    auto src = files.find(c.Name);
    if (src == files.end()) continue;
    ASSIGN_OR_RETURN(c.SHA256, FileSHA(src->second));
    c.File = FileName(c.Name);
  }

  const std::string tmp = path + ".tmp";
  CompressedFile f;
  f.path = tmp;
  ASSIGN_OR_RETURN(f.fd, fsutil::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666));
  f.cctx = ZSTD_createCCtx();
  f.outCap = ZSTD_CStreamOutSize();
  f.out = std::make_unique_for_overwrite<char[]>(f.outCap);
  Error err = f.cctx == nullptr ? Errorf("bundle: zstd: cannot start a compressor") : writeArchive(f, m, files);
  if (err.ok()) err = fsutil::Fsync(f.fd, tmp);
  Error closed = fsutil::CloseFile(f.fd, tmp);
  if (err.ok()) err = closed;
  if (err.ok()) err = fsutil::RenameNoReplace(tmp, path);
  if (!err.ok()) (void)fsutil::RemoveFile(tmp);
  return err;
}

}  // namespace vorn::bundle
