// Row records of a part, written into its pack at fold and compaction and read back by counts.
//
// Records, as the pack's records section holds them (uvarint LEB128, varint zigzag LEB128,
// u64 little-endian):
//   1 byte    layout, 1
//   uvarint   channel count, then per channel, ascending: uvarint channel id, 1 byte
//             calculated (0 or 1)
//   uvarint   entity count, then per entity, ascending bytewise by name:
//     uvarint   name length, then the name's bytes
//     uvarint   rows (at least 1)
//     varint    smallest timestamp
//     uvarint   largest timestamp minus the smallest
//     1 byte    flags: 1 one row per timestamp (strict), 2 every channel holds values of the
//               entity, 4 a grid of every timestamp, 8 the grid is full, 16 the grid as runs
//     grid:     uvarint step (at least 1), uvarint bits ((largest - smallest) / step + 1);
//               bit k stands for timestamp smallest + k * step (bit 0 and bit bits - 1 always
//               set, rows bits in all); unless full, either (bits + 63) / 64 u64 words of the
//               bits, or (flag 16) uvarint m (odd), then m uvarint lengths (each at least 1)
//               of runs of set and clear bits in turn, from bit 0 on, adding up to bits
//     strict without a grid: uvarint n kept timestamps (every one when n = rows, else n / 2
//               at each end), each as a uvarint difference from the one before it (the first
//               from the smallest timestamp), strictly ascending, the last the largest
// The counts of several parts add up only where no timestamp can be shared, which the kept
// timestamps show (count_records.h).
#include "engine/pack_records.h"

#include <algorithm>
#include <bit>

#include "engine/count_job.h"

namespace vorn::engine::tablecount {

namespace {
constexpr uint8_t kLayout = 1;
enum : uint8_t { fStrict = 1, fAllChans = 2, fGrid = 4, fFull = 8, fRuns = 16 };

// The lengths of the runs of set and clear bits in turn of a grid's n bits, from bit 0 (set).
void bitRuns(const uint64_t* w, uint64_t n, std::vector<uint64_t>& out) {
  out.clear();
  bool cur = true;
  uint64_t len = 0;
  for (uint64_t k = 0; k < n; k++) {
    const bool b = (w[k / 64] >> (k % 64)) & 1;
    if (b != cur) {
      out.push_back(len);
      cur = b;
      len = 0;
    }
    len++;
  }
  out.push_back(len);
}
// The largest grid a record may hold (as gridBuilder makes them).
constexpr uint64_t kMaxGridBits = uint64_t(1) << 31;
}  // namespace

segment::BlockObserver* packRecords::channel(uint32_t ch, bool calculated) {
  std::unique_ptr<chan>& c = chans_[ch];
  if (c == nullptr) c = std::make_unique<chan>();
  c->calculated = calculated;
  return &c->c;
}

void packRecords::append(uint32_t ch, bool calculated, std::vector<sumPtr>&& sums) {
  std::vector<sumPtr>& into = static_cast<sumCollector*>(channel(ch, calculated))->sums;
  if (into.empty()) {
    into = std::move(sums);
  } else {
    into.insert(into.end(), std::make_move_iterator(sums.begin()), std::make_move_iterator(sums.end()));
  }
  sums.clear();
}

Error packRecords::finish(segment::PackWriter& w, uint32_t table) {
  ASSIGN_OR_RETURN(auto back, w.ReadBack());
  if (back.empty()) return {};
  std::sort(back.begin(), back.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static const std::function<bool()> never;
  countJob j;
  j.table = table;
  j.from = kMinTS;
  j.to = kMaxTS;
  j.canceled = &never;
  std::vector<countSrc> srcs;
  for (size_t i = 0; i < back.size(); i++) {
    auto it = chans_.find(back[i].first);
    if (it == chans_.end() || it->second->c.sums.size() != back[i].second->NumBlocks()) return {};
    j.chans.push_back(back[i].first);
    j.collapse.push_back(it->second->calculated);
    countSrc src;
    src.ch = i;
    src.r = back[i].second;
    src.owner = back[i].second;
    src.sums = &it->second->c.sums;
    srcs.push_back(std::move(src));
  }
  ASSIGN_OR_RETURN(sourceRecsPtr recs, recordsOf(j, std::move(srcs), 1));
  storedRecords sr{j.chans, j.collapse, std::move(recs)};
  w.SetRecords(encodeRecords(sr));
  return {};
}

std::string encodeRecords(const storedRecords& sr) {
  std::string out;
  out.push_back(char(kLayout));
  PutUvarint(out, sr.chans.size());
  for (size_t i = 0; i < sr.chans.size(); i++) {
    PutUvarint(out, sr.chans[i]);
    out.push_back(sr.calculated[i] ? 1 : 0);
  }
  const sourceRecs& rs = *sr.recs;
  std::vector<uint64_t> runs;
  std::string runBytes;
  PutUvarint(out, rs.ents.size());
  for (const entRec& r : rs.ents) {
    const std::string_view name = rs.name(r);
    PutUvarint(out, name.size());
    out.append(name);
    PutUvarint(out, uint64_t(r.rows));
    PutVarint(out, r.min);
    PutUvarint(out, uint64_t(r.max) - uint64_t(r.min));
    uint8_t flags = (r.strict ? fStrict : 0) | (r.allChans ? fAllChans : 0);
    const bool grid = r.strict && r.step != 0;
    const bool full = grid && int64_t(r.bitN) == r.rows;
    const uint32_t words = (r.bitN + 63) / 64;
    runBytes.clear();
    if (grid && !full) {
      // A grid with a few holes (rows of other writers folded apart) is kept as its runs.
      bitRuns(rs.bits.data() + r.bitOff, r.bitN, runs);
      PutUvarint(runBytes, runs.size());
      for (uint64_t n : runs) PutUvarint(runBytes, n);
      if (runBytes.size() < size_t(words) * 8) flags |= fRuns;
    }
    if (grid) flags |= fGrid | (full ? fFull : 0);
    out.push_back(char(flags));
    if (grid) {
      PutUvarint(out, r.step);
      PutUvarint(out, r.bitN);
      if (flags & fRuns) {
        out.append(runBytes);
      } else if (!full) {
        for (uint32_t k = 0; k < words; k++) PutU64(out, rs.bits[r.bitOff + k]);
      }
    } else if (r.strict) {
      PutUvarint(out, r.edgeN);
      int64_t prev = r.min;
      for (uint32_t k = 0; k < r.edgeN; k++) {
        const int64_t t = rs.edges[r.edgeOff + k];
        PutUvarint(out, uint64_t(t) - uint64_t(prev));
        prev = t;
      }
    }
  }
  return out;
}

std::optional<storedRecords> decodeRecords(std::string_view b) {
  auto u = [&](uint64_t* v) { return GetUvarint(b, v); };
  auto byte = [&](uint8_t* v) {
    if (b.empty()) return false;
    *v = uint8_t(b[0]);
    b.remove_prefix(1);
    return true;
  };
  uint8_t layout;
  uint64_t nch;
  if (!byte(&layout) || layout != kLayout || !u(&nch) || nch > b.size()) return std::nullopt;
  storedRecords sr;
  for (uint64_t i = 0; i < nch; i++) {
    uint64_t ch;
    uint8_t calc;
    if (!u(&ch) || ch > UINT32_MAX || !byte(&calc) || calc > 1) return std::nullopt;
    if (!sr.chans.empty() && uint32_t(ch) <= sr.chans.back()) return std::nullopt;
    sr.chans.push_back(uint32_t(ch));
    sr.calculated.push_back(calc == 1);
  }
  uint64_t nents;
  if (!u(&nents) || nents > b.size()) return std::nullopt;
  auto recs = std::make_shared<sourceRecs>();
  recs->ents.reserve(size_t(nents));
  std::string prevName;
  std::vector<int64_t> edges;
  std::vector<uint64_t> words;
  for (uint64_t i = 0; i < nents; i++) {
    uint64_t len, rows, span, step = 0, bits = 0;
    int64_t min;
    uint8_t flags;
    if (!u(&len) || len > b.size()) return std::nullopt;
    const std::string_view name = b.substr(0, size_t(len));
    b.remove_prefix(size_t(len));
    if (i > 0 && name <= std::string_view(prevName)) return std::nullopt;
    prevName.assign(name);
    if (!u(&rows) || rows == 0 || rows > uint64_t(INT64_MAX) || !GetVarint(b, &min) || !u(&span) ||
        span > uint64_t(kMaxTS) - uint64_t(min) || !byte(&flags) || flags > 31) {
      return std::nullopt;
    }
    const int64_t max = int64_t(uint64_t(min) + span);
    const bool strict = flags & fStrict, allChans = flags & fAllChans, grid = flags & fGrid, full = flags & fFull,
               asRuns = flags & fRuns;
    if ((grid && !strict) || (full && !grid) || (asRuns && (!grid || full)) || (!strict && allChans)) {
      return std::nullopt;
    }
    tsGrid g;
    edges.clear();
    if (grid) {
      if (!u(&step) || step == 0 || span % step != 0 || !u(&bits) || bits != span / step + 1 || bits > kMaxGridBits) {
        return std::nullopt;
      }
      const uint64_t nw = (bits + 63) / 64;
      words.assign(size_t(nw), 0);
      if (full) {
        if (rows != bits) return std::nullopt;
        for (uint64_t k = 0; k < nw; k++) words[size_t(k)] = ~uint64_t(0);
        if (bits % 64 != 0) words.back() = (uint64_t(1) << (bits % 64)) - 1;
      } else {
        int64_t set = 0;
        if (asRuns) {
          uint64_t m, at = 0;
          if (!u(&m) || m % 2 == 0 || m > b.size()) return std::nullopt;
          for (uint64_t i = 0; i < m; i++) {
            uint64_t len;
            if (!u(&len) || len == 0 || len > bits - at) return std::nullopt;
            if (i % 2 == 0) {
              for (uint64_t k = at; k < at + len; k++) words[size_t(k / 64)] |= uint64_t(1) << (k % 64);
              set += int64_t(len);
            }
            at += len;
          }
          if (at != bits) return std::nullopt;
        } else {
          if (nw > b.size() / 8) return std::nullopt;
          for (uint64_t k = 0; k < nw; k++) {
            words[size_t(k)] = LoadU64(b.data());
            b.remove_prefix(8);
            set += std::popcount(words[size_t(k)]);
          }
        }
        const bool tailClear = bits % 64 == 0 || (words.back() >> (bits % 64)) == 0;
        const uint64_t lastBit = bits - 1;
        if (!tailClear || uint64_t(set) != rows || (words[0] & 1) == 0 ||
            ((words[size_t(lastBit / 64)] >> (lastBit % 64)) & 1) == 0) {
          return std::nullopt;
        }
      }
      g = tsGrid{step, uint32_t(bits), words};
    } else if (strict) {
      uint64_t n;
      if (!u(&n) || n > rows || n > b.size()) return std::nullopt;
      if (n < rows && n % 2 != 0) return std::nullopt;  // a head and a tail of one length
      int64_t prev = min;
      for (uint64_t k = 0; k < n; k++) {
        uint64_t d;
        if (!u(&d) || d > uint64_t(max) - uint64_t(prev) || (k > 0 && d == 0)) return std::nullopt;
        prev = int64_t(uint64_t(prev) + d);
        edges.push_back(prev);
      }
      if (n > 0 && (edges.front() != min || edges.back() != max)) return std::nullopt;
    }
    const size_t h = edges.size() == size_t(rows) ? edges.size() : edges.size() / 2;
    recs->add(name, int64_t(rows), min, max, strict, allChans, std::span<const int64_t>(edges).first(h),
              std::span<const int64_t>(edges).subspan(h), g);
  }
  if (!b.empty()) return std::nullopt;
  recs->names.shrink_to_fit();
  recs->edges.shrink_to_fit();
  recs->bits.shrink_to_fit();
  sr.recs = std::move(recs);
  return sr;
}

sourceRecsPtr packedRecords(const countJob& j, const partSources& ps) {
  const segment::PackReader* pack = nullptr;
  std::vector<uint32_t> have;
  std::vector<bool> calc;
  for (size_t i : ps.idx) {
    const countSrc& s = j.srcs[i];
    if (s.pack == nullptr || (pack != nullptr && s.pack != pack)) return nullptr;
    pack = s.pack;
    have.push_back(j.chans[s.ch]);
  }
  if (pack == nullptr) return nullptr;
  std::sort(have.begin(), have.end());
  auto bytes = pack->Records();
  if (!bytes.has_value() || !bytes->has_value()) return nullptr;
  std::optional<storedRecords> sr = decodeRecords(**bytes);
  // Made over other channels than this count reads of the part: not its records.
  if (!sr.has_value() || sr->chans != have) return nullptr;
  for (size_t c = 0; c < sr->chans.size(); c++) {
    auto at = std::find(j.chans.begin(), j.chans.end(), sr->chans[c]);
    if (at == j.chans.end() || j.collapse[size_t(at - j.chans.begin())] != sr->calculated[c]) return nullptr;
  }
  sourceRecsPtr recs = sr->recs;
  if (j.chans.size() != sr->chans.size()) {
    // The count reads channels the part has no value of: no entity has all of them here.
    auto copy = std::make_shared<sourceRecs>(*recs);
    for (entRec& r : copy->ents) r.allChans = false;
    recs = std::move(copy);
  }
  recordsFromPacks.fetch_add(1, std::memory_order_relaxed);
  return recs;
}

}  // namespace vorn::engine::tablecount
