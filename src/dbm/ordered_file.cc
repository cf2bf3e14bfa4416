// The ordered text index of one column kept on disk between starts, so that the first ordered
// read after a start loads it instead of scanning and sorting the table. The file is written
// when the database closes and trusted only while the table's highest stored revision is
// still the one the index had seen:
//   "VOIX"                    magic, 4 bytes
//   version                   1 byte, kOrderedFileVersion
//   table id                  u32 little-endian
//   column id                 u32
//   v_deleted channel id      u32, 0 when the table has none
//   revision top              i64: the highest v_rev the index had taken in when written
//   pair count                u64
//   per pair, in ascending (value, id) order, each pair once:
//     value length            uvarint, then the value's bytes
//     id length               uvarint, then the row id's bytes
//   CRC-32C                   u32 of every byte above
//   "VOIX"                    magic, 4 bytes
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/crc32c.h"
#include "dbm/side_index.h"
#include "fsutil/fsutil.h"

namespace vorn::dbm::detail {

namespace {

constexpr std::string_view kMagic = "VOIX";
constexpr size_t kHeader = 4 + 1 + 4 + 4 + 4 + 8 + 8;
constexpr size_t kTrailer = 4 + 4;

}  // namespace

std::string orderedDir(const std::string& dbDir) { return dbDir + "/ordered"; }

std::string orderedFile(const std::string& dbDir, uint32_t table, uint32_t column) {
  return fmt::format("{}/t{}.c{}", orderedDir(dbDir), table, column);
}

void encodeOrderedFile(const orderedStamp& st, const textTree& tree, std::string& out) {
  out.clear();
  out.append(kMagic);
  out.push_back(char(kOrderedFileVersion));
  PutU32(out, st.table);
  PutU32(out, st.column);
  PutU32(out, st.del);
  PutU64(out, uint64_t(st.revTop));
  PutU64(out, tree.size());
  tree.forEach([&out](const OrderedRow& r) {
    PutUvarint(out, r.Value.size());
    out.append(r.Value);
    PutUvarint(out, r.ID.size());
    out.append(r.ID);
  });
  PutU32(out, Crc32c(out));
  out.append(kMagic);
}

bool decodeOrderedFile(std::string_view data, const orderedStamp& want, textTree& tree) {
  if (data.size() < kHeader + kTrailer || data.substr(0, 4) != kMagic || data.substr(data.size() - 4) != kMagic) {
    return false;
  }
  if (uint8_t(data[4]) != kOrderedFileVersion) return false;  // another layout: built again
  const orderedStamp got{LoadU32(data.data() + 5), LoadU32(data.data() + 9), LoadU32(data.data() + 13),
                         int64_t(LoadU64(data.data() + 17))};
  if (got != want) return false;
  const std::string_view body = data.substr(0, data.size() - kTrailer);
  if (LoadU32(data.data() + body.size()) != Crc32c(body)) return false;
  const uint64_t n = LoadU64(data.data() + 25);
  std::string_view in = body.substr(kHeader);
  // Every pair takes at least two bytes: a count beyond that is not this file's.
  if (n > in.size() / 2) return false;
  std::string_view lastV, lastID;
  bool first = true;
  const bool ok = tree.fillSorted(size_t(n), [&](OrderedRow& row) {
    uint64_t vl = 0, il = 0;
    if (!GetUvarint(in, &vl) || vl > in.size()) return false;
    const std::string_view v = in.substr(0, size_t(vl));
    in.remove_prefix(size_t(vl));
    if (!GetUvarint(in, &il) || il > in.size()) return false;
    const std::string_view id = in.substr(0, size_t(il));
    in.remove_prefix(size_t(il));
    if (!first) {  // strictly ascending, as the tree hands pairs out
      const int c = lastV.compare(v);
      if (c > 0 || (c == 0 && lastID.compare(id) >= 0)) return false;
    }
    first = false;
    lastV = v;
    lastID = id;
    row.Value.assign(v);
    row.ID.assign(id);
    return true;
  });
  if (ok && in.empty()) return true;
  tree.fillSorted(0, [](OrderedRow&) { return true; });
  return false;
}

bool loadOrderedFile(const std::string& dbDir, const orderedStamp& want, textTree& tree) {
  // Mapped rather than read: the pairs are copied once, into the tree.
  const int fd = ::open(orderedFile(dbDir, want.table, want.column).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return false;
  }
  const size_t size = size_t(st.st_size);
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return false;
  ::madvise(m, size, MADV_SEQUENTIAL);
  const bool ok = decodeOrderedFile(std::string_view(static_cast<const char*>(m), size), want, tree);
  ::munmap(m, size);
  return ok;
}

}  // namespace vorn::dbm::detail
