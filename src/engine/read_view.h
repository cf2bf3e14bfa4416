// Internal to the engine: the versioned read state. A read takes the store's current view (a
// reference-counted, immutable record of the generations, the part registry and the tombstone
// horizons) under a short leaf lock and then works from it without any store lock, so a slow
// read never holds up a rotation or an append. Every change of what reads may see (rotation,
// a fold registering parts, a drop, a horizon change, and a compaction's registry swap) is
// published as a new view under the store's write lock; views already taken stay as they were.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/memtable.h"
#include "engine/retire.h"

namespace vorn::engine {

struct generation;

using horizonMap = absl::flat_hash_map<std::string, int64_t>;
// One channel's parts, ascending; replaced whole on change, never edited in place.
using partList = std::shared_ptr<const std::vector<int64_t>>;
using registryMap = absl::flat_hash_map<chanKey, partList>;
// Per table its horizons; replaced whole on change.
using horizonsMap = absl::flat_hash_map<uint32_t, std::shared_ptr<const horizonMap>>;

// What of the frozen generation a fold has moved into parts already: the tables whose rows are
// registered in part files, and those whose tombstones are in the store's horizons. Reads take
// those from the files and horizons only, so that each value is seen in exactly one place
// while the frozen memtable itself is never changed under a view that holds it.
struct foldMask {
  absl::flat_hash_set<uint32_t> rows;
  absl::flat_hash_set<uint32_t> tombs;
};

struct readView {
  std::shared_ptr<generation> active;  // never null in a published view
  std::shared_ptr<generation> frozen;  // null when no generation is frozen
  std::shared_ptr<const foldMask> folded;
  registryMap registry;
  horizonsMap deleted;
  // Keeps the files of parts this view lists on disk while the view lives (retire.h).
  std::shared_ptr<viewGate> gate;

  // The channel's parts in ascending id order; null when it has none.
  const std::vector<int64_t>* parts(chanKey k) const {
    auto it = registry.find(k);
    return it == registry.end() ? nullptr : it->second.get();
  }
  const horizonMap* horizons(uint32_t table) const {
    auto it = deleted.find(table);
    return it == deleted.end() ? nullptr : it->second.get();
  }
  // The memtables whose rows (tombstones) of the table reads look at: the frozen one unless a
  // fold moved them, then the active one. Null entries are skipped by callers.
  const memtable* activeMem() const;
  const memtable* frozenRows(uint32_t table) const;
  const memtable* frozenTombs(uint32_t table) const;
};

using viewPtr = std::shared_ptr<const readView>;

}  // namespace vorn::engine
