// Internal to the engine: deferred deletion of part files. A part that leaves the registry
// (a drop, retention, a compaction's inputs) may still be listed by read views taken before,
// and a reader holding such a view may not have opened its files yet. Its files are therefore
// handed to a retiredFiles set attached to the view gate of the last view that lists them;
// every older view keeps that gate alive through the chain of gates, so the set is released,
// and the files deleted, once no view that lists the part is left. Until then the part id
// stays reserved: no new part may take it, or the late deletion would take the new files.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/part_ids.h"

namespace vorn::engine {

class storeImpl;

// Files that left the registry; deleted (through the store) when the last holder lets go.
// Holders: the gates of the views that still list them, and the retiring operation until it
// has released the store lock, so that the deletion never runs under the store lock.
struct retiredFiles {
  storeImpl* s = nullptr;
  // Whole part directories (table, part): their ids stay reserved until deleted.
  std::vector<std::pair<uint32_t, int64_t>> dirs;
  // Single files of parts that stay registered (a legacy channel file of a dropped channel).
  std::vector<std::string> files;

  retiredFiles() = default;
  retiredFiles(const retiredFiles&) = delete;
  retiredFiles& operator=(const retiredFiles&) = delete;
  ~retiredFiles();
  bool empty() const { return dirs.empty() && files.empty(); }
};

// One per published read view. A gate keeps every newer gate alive, so files attached to a
// gate outlive every view published up to and including that gate's view.
struct viewGate {
  std::vector<std::shared_ptr<retiredFiles>> sets;  // attached under the store lock
  // The gate of the next view. Atomic because the last holder of an old gate walks the chain
  // on a reader thread while the publisher links a newer gate under the store lock.
  std::atomic<std::shared_ptr<viewGate>> next;
  ~viewGate();
};

}  // namespace vorn::engine
