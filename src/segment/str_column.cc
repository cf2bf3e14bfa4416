// Text columns of a decoded block (entities and text values) as views instead of copies:
// a dictionary column expands its runs into string_views of the block's own bytes, a
// compressed list into views of its decompressed bytes, so a block decode copies no string
// and allocates nothing per row.
//
// Dictionary text column (mode 0), the form sorted entity columns take:
//   byte 0; uvarint n values; uvarint k distinct values;
//   k times: uvarint byte length + bytes (in order of first appearance);
//   then runs until n values: uvarint dictionary index (< k), uvarint run length (>= 1).
// Mode 1 (byte 1; uvarint n; one Zstandard frame of n length-prefixed values) and the error
// texts are enc's.
#include <algorithm>

#include "enc/enc.h"
#include "segment/format.h"
#include "segment/str_column.h"

namespace vorn::segment::detail {

Error DecodeStrViews(std::string_view col, size_t limit, std::vector<std::string_view>& out,
                     std::vector<std::string>& owned) {
  // A compressed list is decompressed into owned[0], which keeps its room from block to block.
  if (owned.size() != 1) owned.resize(1);
  return enc::DecodeStrViews(col, out, owned[0], limit);
}

Error DecodeStrRuns(std::string_view col, size_t limit, std::vector<EntityRun>& runs, std::string& names,
                    std::vector<std::string>& owned) {
  runs.clear();
  names.clear();
  // Runs first name a position in names (which may move while it grows); views come last.
  std::vector<size_t> offs;
  auto add = [&](std::string_view name, uint64_t end) {
    if (!runs.empty() && std::string_view(names).substr(offs.back()) == name) {
      runs.back().End = uint32_t(end);
      return;
    }
    offs.push_back(names.size());
    names.append(name);
    runs.push_back(EntityRun{{}, uint32_t(end)});
  };
  ByteReader r{col};
  uint8_t mode;
  uint64_t n;
  if (!r.Byte(&mode) || !r.Uvarint(&n)) return enc::ErrTruncated;
  if (n == 0) return {};
  if (n > limit || n > UINT32_MAX) return enc::ErrTruncated;
  if (mode != 0) {
    thread_local std::vector<std::string_view> views;
    if (owned.size() != 1) owned.resize(1);
    RETURN_IF_ERROR(enc::DecodeStrViews(col, views, owned[0], limit));
    // Sized once: a column of distinct names (a rows table's ids) has a run per value.
    runs.reserve(views.size());
    offs.reserve(views.size());
    names.reserve(owned[0].size());
    for (size_t i = 0; i < views.size(); i++) add(views[i], i + 1);
  } else {
    uint64_t k;
    if (!r.Uvarint(&k) || k > r.in.size()) return enc::ErrTruncated;
    std::vector<std::string_view> dict;
    dict.reserve(size_t(k));
    for (uint64_t i = 0; i < k; i++) {
      std::string_view s;
      if (!r.LenBytes(&s)) return enc::ErrTruncated;
      dict.push_back(s);
    }
    uint64_t filled = 0;
    while (filled < n) {
      uint64_t idx, run;
      if (!r.Uvarint(&idx) || !r.Uvarint(&run) || idx >= k || run == 0 || run > n - filled) {
        runs.clear();
        return enc::ErrTruncated;
      }
      filled += run;
      add(dict[size_t(idx)], filled);
    }
  }
  for (size_t i = 0; i < runs.size(); i++) {
    size_t end = i + 1 < runs.size() ? offs[i + 1] : names.size();
    runs[i].Entity = std::string_view(names).substr(offs[i], end - offs[i]);
  }
  return {};
}

}  // namespace vorn::segment::detail
