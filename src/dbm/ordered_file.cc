// The ordered text index of one column kept on disk between starts, so that the first ordered
// read after a start answers from it instead of scanning and sorting the table. The file is
// written when the database closes and trusted only while the table's highest stored
// revision is still the one the index had seen:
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
//   group starts              u64 per group of kOrderedGroup pairs: the file offset of the
//                             group's first pair
//   group count               u64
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
constexpr size_t kTrailer = 8 + 4 + 4;  // group count, CRC, magic

// The pair at the front of in, which moves past it; false when in does not start with one.
bool nextPair(std::string_view& in, std::string_view& v, std::string_view& id) {
  uint64_t vl = 0, il = 0;
  if (!GetUvarint(in, &vl) || vl > in.size()) return false;
  v = in.substr(0, size_t(vl));
  in.remove_prefix(size_t(vl));
  if (!GetUvarint(in, &il) || il > in.size()) return false;
  id = in.substr(0, size_t(il));
  in.remove_prefix(size_t(il));
  return true;
}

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
  std::vector<uint64_t> starts;
  starts.reserve(tree.size() / kOrderedGroup + 1);
  size_t i = 0;
  tree.forEach([&](const OrderedRow& r) {
    if (i++ % kOrderedGroup == 0) starts.push_back(out.size());
    PutUvarint(out, r.Value.size());
    out.append(r.Value);
    PutUvarint(out, r.ID.size());
    out.append(r.ID);
  });
  for (uint64_t s : starts) PutU64(out, s);
  PutU64(out, starts.size());
  PutU32(out, Crc32c(out));
  out.append(kMagic);
}

bool orderedFileView::open(std::string_view data, const orderedStamp& want) {
  if (data.size() < kHeader + kTrailer || data.substr(0, 4) != kMagic || data.substr(data.size() - 4) != kMagic) {
    return false;
  }
  if (uint8_t(data[4]) != kOrderedFileVersion) return false;  // another layout: built again
  const orderedStamp got{LoadU32(data.data() + 5), LoadU32(data.data() + 9), LoadU32(data.data() + 13),
                         int64_t(LoadU64(data.data() + 17))};
  if (got != want) return false;
  const size_t crcAt = data.size() - 8;
  if (LoadU32(data.data() + crcAt) != Crc32c(data.substr(0, crcAt))) return false;
  const uint64_t n = LoadU64(data.data() + 25);
  const uint64_t groups = LoadU64(data.data() + crcAt - 8);
  if (groups != (n + kOrderedGroup - 1) / kOrderedGroup) return false;
  if (groups > (crcAt - 8 - kHeader) / 8) return false;
  const size_t pairsEnd = crcAt - 8 - size_t(groups) * 8;
  // Every pair takes at least two bytes: a count beyond that is not this file's.
  if (n > (pairsEnd - kHeader) / 2) return false;
  starts_.resize(size_t(groups));
  for (size_t g = 0; g < starts_.size(); g++) {
    starts_[g] = size_t(LoadU64(data.data() + pairsEnd + g * 8));
    if (starts_[g] < kHeader || starts_[g] >= pairsEnd || (g > 0 && starts_[g] <= starts_[g - 1])) return false;
  }
  if (!starts_.empty() && starts_[0] != kHeader) return false;
  // Every pair whole and strictly ascending, each group starting where it says: pages read
  // the file before the tree holds it.
  std::string_view in = data.substr(kHeader, pairsEnd - kHeader), v, id, lastV, lastID;
  for (uint64_t i = 0; i < n; i++) {
    if (i % kOrderedGroup == 0 && size_t(in.data() - data.data()) != starts_[size_t(i / kOrderedGroup)]) return false;
    if (!nextPair(in, v, id)) return false;
    if (i > 0) {
      const int c = lastV.compare(v);
      if (c > 0 || (c == 0 && lastID.compare(id) >= 0)) return false;
    }
    lastV = v;
    lastID = id;
  }
  if (!in.empty()) return false;
  data_ = data;
  pairsEnd_ = pairsEnd;
  n_ = size_t(n);
  return true;
}

void orderedFileView::group(size_t g, std::vector<std::pair<std::string_view, std::string_view>>& out) const {
  out.clear();
  const size_t end = g + 1 < starts_.size() ? starts_[g + 1] : pairsEnd_;
  std::string_view in = data_.substr(starts_[g], end - starts_[g]);
  const size_t want = g + 1 < starts_.size() ? kOrderedGroup : n_ - g * kOrderedGroup;
  std::string_view v, id;
  while (out.size() < want && nextPair(in, v, id)) out.emplace_back(v, id);  // open checked them
}

void orderedFileView::fill(textTree& tree) const {
  std::string_view in = data_.substr(kHeader, pairsEnd_ - kHeader);
  // open checked every pair.
  tree.fillSorted(n_, [&](OrderedRow& row) {
    std::string_view v, id;
    if (!nextPair(in, v, id)) return false;
    row.Value.assign(v);
    row.ID.assign(id);
    return true;
  });
}

void orderedFileView::page(const TextBound* lo, const TextBound* hi, bool desc, size_t limit,
                           const std::optional<CancelFn>& canceled, OrderedPage& out) const {
  if (starts_.empty() || limit == 0) return;
  auto belowLo = [lo](std::string_view v) {
    if (lo == nullptr) return false;
    const int c = v.compare(lo->Value);
    return c < 0 || (c == 0 && !lo->Inclusive);
  };
  auto aboveHi = [hi](std::string_view v) {
    if (hi == nullptr) return false;
    const int c = v.compare(hi->Value);
    return c > 0 || (c == 0 && !hi->Inclusive);
  };
  auto firstValue = [this](size_t g) {
    std::string_view in = data_.substr(starts_[g], pairsEnd_ - starts_[g]), v, id;
    nextPair(in, v, id);
    return v;
  };
  // The group to start in: ascending, the last whose first value is below lo (the pairs at or
  // above lo may begin inside it); descending, the last whose first value is not above hi.
  size_t g = 0;
  {
    size_t a = 0, b = starts_.size();  // the answer is the last g in [0, b) passing the test
    auto pass = [&](size_t k) { return desc ? !aboveHi(firstValue(k)) : belowLo(firstValue(k)); };
    while (a < b) {
      const size_t mid = a + (b - a) / 2;
      if (pass(mid)) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    g = a == 0 ? 0 : a - 1;
    if (desc && a == 0) return;  // every value is above hi
  }
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (;;) {
    group(g, pairs);
    for (size_t k = 0; k < pairs.size(); k++) {
      const auto& [v, id] = desc ? pairs[pairs.size() - 1 - k] : pairs[k];
      out.Visited++;
      if (canceled.has_value() && (*canceled)()) {
        out.Stopped = true;
        return;
      }
      if (desc ? aboveHi(v) : belowLo(v)) continue;
      if (desc ? belowLo(v) : aboveHi(v)) return;
      out.Rows.push_back(OrderedRow{std::string(v), std::string(id)});
      if (out.Rows.size() >= limit) return;
    }
    if (desc) {
      if (g == 0) return;
      g--;
    } else if (++g == starts_.size()) {
      return;
    }
  }
}

// Here, where orderedFileMap is whole; idFiller, the last member, is joined before file goes.
orderedText::~orderedText() = default;

void orderedText::fillTreeLocked() {
  if (treeReady.load(std::memory_order_relaxed)) return;
  file->view.fill(tree);
  treeReady.store(true, std::memory_order_release);
}

orderedFileMap::~orderedFileMap() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
}

std::unique_ptr<orderedFileMap> mapOrderedFile(const std::string& dbDir, const orderedStamp& want) {
  const int fd = ::open(orderedFile(dbDir, want.table, want.column).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  const size_t size = size_t(st.st_size);
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto fm = std::make_unique<orderedFileMap>(m, size);
  if (!fm->view.open(std::string_view(static_cast<const char*>(m), size), want)) return nullptr;
  return fm;
}

}  // namespace vorn::dbm::detail
