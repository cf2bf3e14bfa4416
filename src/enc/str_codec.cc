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

template <class S>
void encodeZstd(std::span<const S> values, std::string& dst) {
  dst.push_back(char(strModeZstd));
  PutUvarint(dst, values.size());
  if (values.empty()) return;
  size_t total = 0;
  for (const S& v : values) total += size_t(UvarintLen(v.size())) + v.size();
  std::string list;
  list.reserve(total);
  for (const S& v : values) {
    PutUvarint(list, v.size());
    list.append(v.data(), v.size());
  }
  ZstdCompress(list, dst);
}

template <class S>
void encodeStr(std::span<const S> values, std::string& dst) {
  const size_t n = values.size();
  if (n == 0) {
    encodeZstd(values, dst);
    return;
  }
  absl::flat_hash_map<std::string_view, uint32_t> index;
  std::vector<std::string_view> dict;
  std::vector<std::pair<uint32_t, uint64_t>> runs;  // (dictionary index, run length)
  for (size_t i = 0; i < n; i++) {
    std::string_view v(values[i].data(), values[i].size());
    if (i > 0 && v == std::string_view(values[i - 1].data(), values[i - 1].size())) {
      runs.back().second++;
      continue;
    }
    auto [it, inserted] = index.try_emplace(v, uint32_t(dict.size()));
    if (inserted) {
      if (dict.size() == maxDict) {
        encodeZstd(values, dst);
        return;
      }
      dict.push_back(v);
    }
    runs.emplace_back(it->second, 1);
  }
  const size_t k = dict.size();
  if (k > 16 && n < 4 * k) {
    encodeZstd(values, dst);
    return;
  }
  size_t bytes = 1 + 2 * kMaxVarintLen + runs.size() * 2 * kMaxVarintLen;
  for (std::string_view v : dict) bytes += kMaxVarintLen + v.size();
  dst.reserve(dst.size() + bytes);
  dst.push_back(char(strModeDict));
  PutUvarint(dst, n);
  PutUvarint(dst, k);
  for (std::string_view v : dict) {
    PutUvarint(dst, v.size());
    dst.append(v);
  }
  for (auto [idx, len] : runs) {
    PutUvarint(dst, idx);
    PutUvarint(dst, len);
  }
}

// Reads a uvarint length and that many bytes; false when either runs past the end.
bool getLengthPrefixed(std::string_view& in, std::string_view& v) {
  uint64_t len;
  if (!GetUvarint(in, &len) || len > in.size()) return false;
  v = in.substr(0, size_t(len));
  in.remove_prefix(size_t(len));
  return true;
}

Error decodeDict(std::string_view in, size_t n, std::vector<std::string>& out) {
  uint64_t k;
  // Every dictionary entry needs at least one byte.
  if (!GetUvarint(in, &k) || k > in.size()) return ErrTruncated;
  std::vector<std::string_view> dict(static_cast<size_t>(k));
  for (auto& v : dict)
    if (!getLengthPrefixed(in, v)) return ErrTruncated;
  size_t produced = 0;
  while (produced < n) {
    uint64_t idx, run;
    if (!GetUvarint(in, &idx) || !GetUvarint(in, &run)) return ErrTruncated;
    if (idx >= k || run == 0 || run > n - produced) return ErrTruncated;
    out.insert(out.end(), size_t(run), std::string(dict[size_t(idx)]));
    produced += size_t(run);
  }
  return Error();
}

Error decodeZstd(std::string_view in, size_t n, std::vector<std::string>& out) {
  std::string list;
  size_t cap = in.size() > kMaxZstdList / kMaxZstdRatio ? kMaxZstdList : in.size() * kMaxZstdRatio;
  RETURN_IF_ERROR(ZstdDecompressBounded(in, cap, list));
  // Every value needs at least its one-byte length.
  if (n > list.size()) return ErrTruncated;
  out.reserve(n);
  std::string_view rest = list;
  for (size_t i = 0; i < n; i++) {
    std::string_view v;
    if (!getLengthPrefixed(rest, v)) return ErrTruncated;
    out.emplace_back(v);
  }
  return Error();
}

}  // namespace

void EncodeStr(std::span<const std::string> values, std::string& dst) { encodeStr(values, dst); }
void EncodeStr(std::span<const std::string_view> values, std::string& dst) {
  encodeStr(values, dst);
}

Error DecodeStr(std::string_view b, std::vector<std::string>& out, size_t limit) {
  out.clear();
  if (b.empty()) return ErrTruncated;
  uint8_t mode = uint8_t(b[0]);
  b.remove_prefix(1);
  uint64_t n;
  if (!GetUvarint(b, &n)) return ErrTruncated;
  if (n == 0) return Error();
  if (mode != strModeDict && mode != strModeZstd)
    return Errorf("enc: unknown string mode {}", mode);
  // A dictionary column can describe any number of values in a few bytes, so without a
  // caller's limit it is capped; a compressed list is bounded by its decompressed length.
  if (limit == SIZE_MAX && mode == strModeDict) limit = kDefaultTextLimit;
  if (n > limit) return ErrTruncated;
  Error err = mode == strModeDict ? decodeDict(b, size_t(n), out) : decodeZstd(b, size_t(n), out);
  if (!err.ok()) out.clear();
  return err;
}

}  // namespace vorn::enc
