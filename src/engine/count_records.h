// Per-entity row counts of one source of a table count (a part's files or the memtable), and
// how the counts of several sources add up to an entity's rows without reading a timestamp
// again: where no two sources can share a timestamp of the entity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::engine {

// One entity's rows within one source: one per timestamp where the channels hold one value
// each (strict), else as the count's merge found them. A strict record keeps its first and
// last kept timestamps (all of them when it has no more than twice that many rows).
struct entRec {
  uint32_t nameOff = 0, nameLen = 0;
  int64_t rows = 0;
  int64_t min = 0, max = 0;
  bool strict = false;
  bool allChans = false;  // every channel of the count holds values of the entity here
  uint32_t edgeOff = 0, edgeN = 0;
};

struct sourceRecs {
  std::string names;
  std::vector<entRec> ents;  // ascending by name
  std::vector<int64_t> edges;

  std::string_view name(const entRec& r) const { return std::string_view(names).substr(r.nameOff, r.nameLen); }
  // Appends an entity's record; ts are its row timestamps, ascending (strict records only).
  void add(std::string_view name, int64_t rows, int64_t min, int64_t max, bool strict, bool allChans,
           std::span<const int64_t> head, std::span<const int64_t> tail);
  int64_t bytes() const {
    return int64_t(sizeof(*this) + names.capacity() + ents.capacity() * sizeof(entRec) +
                   edges.capacity() * sizeof(int64_t));
  }
};
using sourceRecsPtr = std::shared_ptr<const sourceRecs>;

// Timestamps a part's record keeps at each end (the memtable's, made for each count, keep more).
inline constexpr size_t kPartEdge = 8;
inline constexpr size_t kMemEdge = 64;

// One source's record of an entity, with its kept timestamps.
struct recRef {
  const entRec* r = nullptr;
  const int64_t* edges = nullptr;
};

// The record's rows with ts in [lo, hi]; none when a bound falls among timestamps not kept.
std::optional<int64_t> rowsWithin(const recRef& x, int64_t lo, int64_t hi);

// The entity's rows with ts in [lo, hi] over the sources of recs (each source at most once),
// when their records settle it: none when two sources may hold one timestamp, or a bound
// falls among timestamps a record does not keep. scratch is reused between calls.
std::optional<int64_t> combineRows(std::span<recRef> recs, int64_t lo, int64_t hi, std::vector<int64_t>& scratch);

}  // namespace vorn::engine
