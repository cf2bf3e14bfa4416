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
// each (strict), else as the count's merge found them. A strict record keeps all of its
// timestamps as a bitmap when they lie on a grid (min + k * step) that they fill densely
// enough, as regular reporting leaves them however the rows were split among writers; else
// its first and last kept timestamps (all of them when it has no more than twice that many).
struct entRec {
  uint32_t nameOff = 0, nameLen = 0;
  int64_t rows = 0;
  int64_t min = 0, max = 0;
  bool strict = false;
  bool allChans = false;  // every channel of the count holds values of the entity here
  uint32_t edgeOff = 0, edgeN = 0;
  // The bitmap: bit k (of bitN, in 64-bit words from bitOff) set for timestamp min + k * step;
  // step 0 when there is none.
  uint64_t step = 0;
  uint32_t bitOff = 0, bitN = 0;
};

// A strict record's timestamps as a bitmap: the grid's step (0: none) and its words.
struct tsGrid {
  uint64_t step = 0;
  uint32_t bitN = 0;
  std::span<const uint64_t> words;
};

// The bitmap of a record's timestamps on the largest step that divides every difference
// between them is kept when it takes at most this many bits per row (64 bits may always): no
// more than the timestamps themselves would take.
inline constexpr uint64_t kGridBitsPerRow = 64;

struct sourceRecs {
  std::string names;
  std::vector<entRec> ents;  // ascending by name
  std::vector<int64_t> edges;
  std::vector<uint64_t> bits;

  std::string_view name(const entRec& r) const { return std::string_view(names).substr(r.nameOff, r.nameLen); }
  // Appends an entity's record; head and tail are its first and last row timestamps,
  // ascending (strict records only, and not kept when the grid is).
  void add(std::string_view name, int64_t rows, int64_t min, int64_t max, bool strict, bool allChans,
           std::span<const int64_t> head, std::span<const int64_t> tail, const tsGrid& grid = {});
  int64_t bytes() const {
    return int64_t(sizeof(*this) + names.capacity() + ents.capacity() * sizeof(entRec) +
                   edges.capacity() * sizeof(int64_t) + bits.capacity() * sizeof(uint64_t));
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
  const uint64_t* bits = nullptr;
};

// Builds the bitmap of a strict record's timestamps, given one at a time in ascending order,
// when they lie densely enough on one grid (see kGridBitsPerRow).
class gridBuilder {
 public:
  // Starts on the timestamps of a record of rows rows from min to max; then fold every
  // difference between neighbouring timestamps while it returns true, and plan.
  void start(int64_t min, int64_t max, int64_t rows);
  bool fold(uint64_t diff) {
    g_ = gcd(g_, diff);
    return g_ != 0 && span_ / g_ < limit_;
  }
  // Whether the timestamps make a dense enough grid on the folded step; when they do the
  // caller sets each of them (set, setRun) and takes grid().
  bool plan();
  void set(int64_t ts) {
    const uint64_t k = (uint64_t(ts) - uint64_t(min_)) / g_;
    words_[k / 64] |= uint64_t(1) << (k % 64);
  }
  // Sets the timestamps first + i * step, i < n (step a multiple of the grid's).
  void setRun(int64_t first, uint64_t step, size_t n);
  tsGrid grid() const { return {g_, bitN_, words_}; }

 private:
  static uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
      const uint64_t t = a % b;
      a = b;
      b = t;
    }
    return a;
  }
  uint64_t g_ = 0, span_ = 0, limit_ = 0;
  int64_t min_ = 0;
  uint32_t bitN_ = 0;
  std::vector<uint64_t> words_;
};

// The record's rows with ts in [lo, hi]; none when a bound falls among timestamps not kept.
std::optional<int64_t> rowsWithin(const recRef& x, int64_t lo, int64_t hi);

// The entity's rows with ts in [lo, hi] over the sources of recs (each source at most once),
// when their records settle it: none when two sources may hold one timestamp, or a bound
// falls among timestamps a record does not keep. scratch is reused between calls.
std::optional<int64_t> combineRows(std::span<recRef> recs, int64_t lo, int64_t hi, std::vector<int64_t>& scratch);

}  // namespace vorn::engine
