// Hand-made packages for the table package tests: tar archives with any entry names and
// order, compressed as one Zstandard frame, and the entries of a package read back.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn::bundle::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, content

// The write callback of libarchive: ctx is the string Tar passes to archive_write_open. Returning
// n reports all the bytes as taken.
inline la_ssize_t appendTo(struct archive*, void* ctx, const void* data, size_t n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), n);
  return la_ssize_t(n);
}

// A ustar/pax archive of regular-file entries in the given order.
inline std::string Tar(const Entries& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the header ahead of the content, so it must be set before
    // archive_write_header.
    archive_entry_set_size(e, la_int64_t(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and hands the last buffered block to appendTo, so out is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Reserves the worst-case size, so the one-step call cannot run out of room, then cuts the result
// to the bytes used. An error gives an empty string.
inline std::string Zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// Decompresses in one step when the frame records its content size, and otherwise in a loop with a
// 64 KiB buffer. An error gives an empty string in the first case and the bytes decoded so far in
// the second.
inline std::string Unzstd(const std::string& data) {
  unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  std::string out(size_t(size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ? 0 : size), '\0');
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    // Streamed frames carry no size: decompress in steps.
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::string chunk(1 << 16, '\0');
    while (in.pos < in.size) {
      ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(d, &ob, &in))) break;
      out.append(chunk.data(), ob.pos);
    }
    ZSTD_freeDCtx(d);
    return out;
  }
  size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// One entry of a decompressed archive as its header records it.
struct EntryInfo {
  std::string name;
  std::string content;
  int mode = 0;
  // Starting at -1 keeps a field that was never read from passing for the 0 the tests expect.
  int64_t uid = -1, gid = -1, mtime = -1;
  std::string uname, gname;
  bool regular = false;
};

// Stops at the first result other than ARCHIVE_OK, be it the end, a warning or an error, and
// returns the entries read until then. A test should therefore check the count first.
inline std::vector<EntryInfo> ReadTar(const std::string& tar) {
  std::vector<EntryInfo> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, tar.data(), tar.size());
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    EntryInfo info;
    info.name = archive_entry_pathname(e);
    info.mode = int(archive_entry_perm(e));
    info.uid = archive_entry_uid(e);
    info.gid = archive_entry_gid(e);
    info.mtime = archive_entry_mtime(e);
    // libarchive may return null for an absent name, from which a std::string must not be built.
    info.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    info.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    info.regular = archive_entry_filetype(e) == AE_IFREG;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) info.content.append(buf, size_t(n));
    out.push_back(std::move(info));
  }
  archive_read_free(a);
  return out;
}

}  // namespace vorn::bundle::testing
