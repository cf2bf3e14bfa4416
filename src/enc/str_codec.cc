// Text column: a dictionary with runs, or a Zstandard-compressed list.
//
// Byte format, mode byte first:
//   mode 0 (strModeDict):
//     00  uvarint n  uvarint k
//     k x (uvarint length, bytes)        distinct values in order of first appearance
//     runs: (uvarint index, uvarint run length >= 1) per maximal run of equal values;
//           the run lengths add up to n
//   mode 1 (strModeZstd):
//     01  uvarint n
//     one Zstandard frame to the end of the column, holding n x (uvarint length, bytes)
//     (nothing after the count when n is 0)
// The encoder uses mode 1 for an empty list, when more than maxDict (4096) distinct values
// occur, or when there are more than 16 distinct values and n < 4 * k; else mode 0.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>

#include "enc/enc.h"
#include "enc/zstd_internal.h"

namespace vorn::enc {

namespace {

constexpr uint8_t strModeDict = 0;
constexpr uint8_t strModeZstd = 1;
constexpr size_t maxDict = 4096;

// Text columns may stand for far more values than they have bytes; without a limit from the
// caller they may describe at most this many values.
constexpr size_t kDefaultTextLimit = size_t(1) << 20;
// Largest decompressed list a mode-1 column may hold: 1 GiB, and never more than a
// Zstandard frame of the input's size could produce (a 4-byte block yields at most 128 KiB).
constexpr size_t kMaxZstdList = size_t(1) << 30;
constexpr size_t kMaxZstdRatio = 32768;

// Equal bytes, compared inline: most values of a sorted or slowly changing column equal
// their predecessor and are short, where a library memcmp call costs more than the compare.
// Views of one string (as a writer hands its entity runs) are equal without a look.
[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (p == q) return true;
  if (n < 8) {
    for (size_t i = 0; i < n; i++)
      if (p[i] != q[i]) return false;
    return true;
  }
  for (size_t i = 0; i + 8 <= n; i += 8)
    if (LoadU64(p + i) != LoadU64(q + i)) return false;
  return LoadU64(p + n - 8) == LoadU64(q + n - 8);
}

// Working room of the encoder, kept by each thread from column to column.
struct encodeScratch {
  absl::flat_hash_map<std::string_view, uint32_t> index;
  std::vector<std::string_view> dict;
  std::vector<std::pair<uint32_t, uint64_t>> runs;  // (dictionary index, run length)
  std::string list;
};

encodeScratch& scratch() {
  thread_local encodeScratch s;
  return s;
}

// The thread's scratch with its dictionary, index and runs emptied for a new column.
encodeScratch& freshDictScratch() {
  encodeScratch& s = scratch();
  s.index.clear();
  s.dict.clear();
  s.runs.clear();
  return s;
}

template <class S>
void encodeZstd(std::span<const S> values, std::string& dst) {
  dst.push_back(char(strModeZstd));
  PutUvarint(dst, values.size());
  if (values.empty()) return;
  size_t total = 0;
  for (const S& v : values) total += size_t(UvarintLen(v.size())) + v.size();
  std::string& list = scratch().list;
  list.resize_and_overwrite(total, [&](char* p, size_t) {
    char* out = p;
    for (const S& v : values) {
      out += EncodeUvarint(out, v.size());
      std::memcpy(out, v.data(), v.size());
      out += v.size();
    }
    return size_t(out - p);
  });
  ZstdCompress(list, dst);
  // A rare huge column does not stay with the thread.
  if (list.capacity() > (size_t(4) << 20)) std::string().swap(list);
}

// Writes a mode-0 column of n values: the dictionary in order of first appearance, then the
// runs (dictionary index, length).
void writeDict(size_t n, const std::vector<std::string_view>& dict, const std::vector<std::pair<uint32_t, uint64_t>>& runs,
               std::string& dst) {
  const size_t k = dict.size();
  size_t bytes = 1 + 2 * kMaxVarintLen + runs.size() * 2 * kMaxVarintLen;
  for (std::string_view v : dict) bytes += kMaxVarintLen + v.size();
  const size_t base = dst.size();
  dst.resize_and_overwrite(base + bytes, [&](char* p, size_t) {
    char* out = p + base;
    *out++ = char(strModeDict);
    out += EncodeUvarint(out, n);
    out += EncodeUvarint(out, k);
    for (std::string_view v : dict) {
      out += EncodeUvarint(out, v.size());
      std::memcpy(out, v.data(), v.size());
      out += v.size();
    }
    for (auto [idx, len] : runs) {
      out += EncodeUvarint(out, idx);
      out += EncodeUvarint(out, len);
    }
    return size_t(out - p);
  });
}

template <class S>
void encodeStr(std::span<const S> values, std::string& dst) {
  const size_t n = values.size();
  if (n == 0) {
    encodeZstd(values, dst);
    return;
  }
  encodeScratch& sc = freshDictScratch();
  auto& index = sc.index;
  auto& dict = sc.dict;
  auto& runs = sc.runs;
  // A run is recorded when it ends, so a value equal to its predecessor costs one compare.
  std::string_view prev;
  uint32_t prevIdx = 0;
  size_t runStart = 0;
  for (size_t i = 0; i < n; i++) {
    std::string_view v(values[i].data(), values[i].size());
    if (i > 0) {
      if (sameBytes(v, prev)) continue;
      runs.emplace_back(prevIdx, uint64_t(i - runStart));
    }
    prev = v;
    runStart = i;
    auto [it, inserted] = index.try_emplace(v, uint32_t(dict.size()));
    if (inserted) {
      if (dict.size() == maxDict) {
        encodeZstd(values, dst);
        return;
      }
      dict.push_back(v);
    }
    prevIdx = it->second;
  }
  runs.emplace_back(prevIdx, uint64_t(n - runStart));
  const size_t k = dict.size();
  if (k > 16 && n < 4 * k) {
    encodeZstd(values, dst);
    return;
  }
  writeDict(n, dict, runs, dst);
}

// The same bytes as encodeStr of the list holding values[i] counts[i] times, for i in order,
// worked out run by run (a sorted column's entities: one run per entity of a block).
void encodeStrRuns(std::span<const std::string> values, std::span<const uint32_t> counts, std::string& dst) {
  size_t n = 0;
  for (uint32_t c : counts) n += c;
  // The forms that need every value: the list is spelled out.
  auto spelledOut = [&] {
    thread_local std::vector<std::string_view> list;
    list.clear();
    list.reserve(n);
    for (size_t i = 0; i < counts.size(); i++) list.insert(list.end(), counts[i], std::string_view(values[i]));
    encodeZstd(std::span<const std::string_view>(list), dst);
    if (list.capacity() > (size_t(1) << 20)) std::vector<std::string_view>().swap(list);
  };
  if (n == 0) return spelledOut();
  encodeScratch& sc = freshDictScratch();
  auto& index = sc.index;
  auto& dict = sc.dict;
  auto& runs = sc.runs;
  std::string_view prev;
  for (size_t i = 0; i < counts.size(); i++) {
    if (counts[i] == 0) continue;
    std::string_view v(values[i]);
    if (!runs.empty() && sameBytes(v, prev)) {
      runs.back().second += counts[i];
      continue;
    }
    prev = v;
    auto [it, inserted] = index.try_emplace(v, uint32_t(dict.size()));
    if (inserted) {
      if (dict.size() == maxDict) return spelledOut();
      dict.push_back(v);
    }
    runs.emplace_back(it->second, uint64_t(counts[i]));
  }
  const size_t k = dict.size();
  if (k > 16 && n < 4 * k) return spelledOut();
  writeDict(n, dict, runs, dst);
}

// Reads a uvarint length and that many bytes; false when either runs past the end.
bool getLengthPrefixed(std::string_view& in, std::string_view& v) {
  uint64_t len;
  if (!GetUvarint(in, &len) || len > in.size()) return false;
  v = in.substr(0, size_t(len));
  in.remove_prefix(size_t(len));
  return true;
}

// Walks a dictionary column of n values: fn(value, first, run) for each run, in order, where
// first is the index of the run's first value.
template <typename F>
Error eachDictRun(std::string_view in, size_t n, F&& fn) {
  uint64_t k;
  // Every dictionary entry needs at least one byte.
  if (!GetUvarint(in, &k) || k > in.size()) return ErrTruncated;
  std::vector<std::string_view>& dict = scratch().dict;
  dict.resize(static_cast<size_t>(k));
  for (auto& v : dict)
    if (!getLengthPrefixed(in, v)) return ErrTruncated;
  size_t produced = 0;
  while (produced < n) {
    uint64_t idx, run;
    if (!GetUvarint(in, &idx) || !GetUvarint(in, &run)) return ErrTruncated;
    if (idx >= k || run == 0 || run > n - produced) return ErrTruncated;
    fn(dict[size_t(idx)], produced, size_t(run));
    produced += size_t(run);
  }
  return Error();
}

// Both decoders append to out (empty on entry); the caller clears out on an error.
Error decodeDict(std::string_view in, size_t n, std::vector<std::string>& out) {
  // Room grows with the runs actually present, never ahead of them.
  return eachDictRun(in, n, [&](std::string_view v, size_t, size_t run) {
    out.insert(out.end(), run, std::string(v));
  });
}

Error decodeZstd(std::string_view in, size_t n, std::vector<std::string>& out) {
  std::string& list = scratch().list;
  size_t cap = in.size() > kMaxZstdList / kMaxZstdRatio ? kMaxZstdList : in.size() * kMaxZstdRatio;
  Error err = ZstdDecompressBounded(in, cap, list);
  // Every value needs at least its one-byte length.
  if (err.ok() && n > list.size()) err = ErrTruncated;
  if (err.ok()) {
    out.reserve(n);
    std::string_view rest = list;
    for (size_t i = 0; i < n; i++) {
      std::string_view v;
      if (!getLengthPrefixed(rest, v)) {
        err = ErrTruncated;
        break;
      }
      out.emplace_back(v);
    }
  }
  if (list.capacity() > (size_t(4) << 20)) std::string().swap(list);
  return err;
}

// Reads the mode byte and count and checks them: ok with n > 0 when values follow; ok with
// n = 0 for an empty list.
Error decodeHeader(std::string_view& b, uint8_t& mode, uint64_t& n, size_t limit) {
  if (b.empty()) return ErrTruncated;
  mode = uint8_t(b[0]);
  b.remove_prefix(1);
  if (!GetUvarint(b, &n)) return ErrTruncated;
  if (n == 0) return Error();
  if (mode != strModeDict && mode != strModeZstd) return Errorf("enc: unknown string mode {}", mode);
  // A dictionary column can describe any number of values in a few bytes, so without a
  // caller's limit it is capped; a compressed list is bounded by its decompressed length.
  if (limit == SIZE_MAX && mode == strModeDict) limit = kDefaultTextLimit;
  if (n > limit) return ErrTruncated;
  return Error();
}

Error dictViews(std::string_view in, size_t n, std::vector<std::string_view>& out) {
  // No clear first: a reused vector of the same size is not value-initialised again; the
  // runs overwrite every slot. Room grows with the runs actually present.
  RETURN_IF_ERROR(eachDictRun(in, n, [&](std::string_view v, size_t first, size_t run) {
    if (out.size() < first + run) out.resize(std::min(n, std::max(out.size() * 2, first + run)));
    std::fill_n(out.begin() + ptrdiff_t(first), run, v);
  }));
  out.resize(n);
  return Error();
}

Error zstdViews(std::string_view in, size_t n, std::vector<std::string_view>& out, std::string& buf) {
  size_t cap = in.size() > kMaxZstdList / kMaxZstdRatio ? kMaxZstdList : in.size() * kMaxZstdRatio;
  RETURN_IF_ERROR(ZstdDecompressBounded(in, cap, buf));
  // Every value needs at least its one-byte length.
  if (n > buf.size()) return ErrTruncated;
  out.resize(n);
  std::string_view rest = buf;
  for (size_t i = 0; i < n; i++)
    if (!getLengthPrefixed(rest, out[i])) return ErrTruncated;
  return Error();
}

}  // namespace

void EncodeStr(std::span<const std::string> values, std::string& dst) { encodeStr(values, dst); }
void EncodeStr(std::span<const std::string_view> values, std::string& dst) {
  encodeStr(values, dst);
}
void EncodeStrRuns(std::span<const std::string> values, std::span<const uint32_t> counts, std::string& dst) {
  encodeStrRuns(values, counts, dst);
}

Error DecodeStr(std::string_view b, std::vector<std::string>& out, size_t limit) {
  uint8_t mode = 0;
  uint64_t n = 0;
  out.clear();
  Error err = decodeHeader(b, mode, n, limit);
  if (err.ok() && n > 0)
    err = mode == strModeDict ? decodeDict(b, size_t(n), out) : decodeZstd(b, size_t(n), out);
  if (!err.ok()) out.clear();
  return err;
}

Error DecodeStrViews(std::string_view b, std::vector<std::string_view>& out, std::string& buf,
                     size_t limit) {
  uint8_t mode = 0;
  uint64_t n = 0;
  Error err = decodeHeader(b, mode, n, limit);
  if (err.ok() && n == 0) {
    out.clear();
    return err;
  }
  if (err.ok())
    err = mode == strModeDict ? dictViews(b, size_t(n), out) : zstdViews(b, size_t(n), out, buf);
  if (!err.ok()) out.clear();
  return err;
}

}  // namespace vorn::enc
