// What the aligned-rows reads of a mutable table start from: per requested channel its parts'
// readers in read order and the memtables' newest values, and the tables' tombstone horizons,
// all taken under one read view (internal to the engine).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "segment/segment.h"

namespace vorn::engine {

class storeImpl;
class readCtx;

// The memtables' newest value per entity of one requested channel.
struct alignedMem {
  absl::flat_hash_map<std::string, Sample> byEntity;
  std::vector<std::string_view> ents;  // keys of byEntity, ascending
};

// One source of a requested channel: a part's reader, or (reader null) the memtables.
struct alignedSource {
  size_t slot = 0;  // position of the channel in the request
  const segment::Reader* reader = nullptr;
  const alignedMem* mem = nullptr;
};

struct alignedInputs {
  // In merge rank order: per slot its parts in read order, then its memtable source; on equal
  // ts a later source wins.
  std::vector<alignedSource> srcs;
  std::deque<alignedMem> mems;  // what the memtable sources point at
  absl::flat_hash_map<std::string, int64_t> horizon;  // per entity, the newest tombstone ts
  // Hide each channel's value at or before the entity's horizon on its own, and pass every
  // entity that holds a value (the key/value rule), instead of hiding the whole row only when
  // its newest value is at or before the horizon.
  bool hideEach = false;
};

// Threads that merge one aligned-rows read besides the calling one: 0 (the default) sizes
// them by the cores the node may use, 1 or less keeps every read on the calling thread. For
// tests that compare the two.
void setAlignedMergeWorkers(int n);
// Aligned-rows reads so far that were merged on several threads.
uint64_t parallelAlignedReads();

// Fills in with the sources of the channels of table; the readers stay open as long as rc.
Error gatherAligned(const storeImpl& s, readCtx& rc, uint32_t table, std::span<const uint32_t> channels,
                    alignedInputs& in);

}  // namespace vorn::engine
