// Deferred deletion of part files: retiring files that left the registry, the chain of view
// gates that keeps them until no view lists them, and their deletion.
#include "engine/retire.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "engine/fsops.h"
#include "engine/store.h"
#include "fsutil/fsutil.h"

namespace vorn::engine {

retiredFiles::~retiredFiles() {
  if (s != nullptr) (void)s->reap(*this);
}

viewGate::~viewGate() {
  sets.clear();
  // Unlink the chain of newer gates iteratively: an old view released after many publications
  // would otherwise free a long chain by recursion. A gate held only here can be reached by
  // nobody else, so taking its successor is safe.
  std::shared_ptr<viewGate> n = next.exchange(nullptr, std::memory_order_acq_rel);
  while (n && n.use_count() == 1) {
    std::shared_ptr<viewGate> after = n->next.exchange(nullptr, std::memory_order_acq_rel);
    n.reset();
    n = std::move(after);
  }
}

std::shared_ptr<retiredFiles> storeImpl::retireLocked(std::vector<std::pair<uint32_t, int64_t>> dirs,
                                                  std::vector<std::string> files) {
  auto rf = std::make_shared<retiredFiles>();
  rf->s = this;
  rf->dirs = std::move(dirs);
  rf->files = std::move(files);
  {
    std::lock_guard l(retireMu_);
    for (const auto& [t, p] : rf->dirs) retiring_.insert(partKey{t, p});
  }
  // Every view published so far may list these files; the current one is the newest of them
  // and its gate is kept alive by every older gate.
  if (gate_) gate_->sets.push_back(rf);
  return rf;
}

Error storeImpl::releaseRetired(std::shared_ptr<retiredFiles> held) {
  if (!held) return {};
  // Sole holder: no view lists the files any more (gates only let go), so delete them here
  // and report how it went.
  if (held.use_count() == 1) {
    Error err = reap(*held);
    held->s = nullptr;
    return err;
  }
  return {};
}

Error storeImpl::reap(retiredFiles& rf) {
  Error first;
  auto keep = [&](Error err) {
    if (first.ok() && !err.ok()) first = err;
  };
  std::set<std::string> syncDirs;
  std::vector<partKey> freed;
  for (const auto& [t, p] : rf.dirs) {
    Error err = removeAll(partDir(t, p));
    keep(err);
    syncDirs.insert(tableDir(t));
    // Whatever was cached for the part described the file just deleted.
    forgetPart(t, p);
    if (err.ok()) freed.push_back(partKey{t, p});
  }
  for (const std::string& f : rf.files) {
    keep(removeFile(f));
    syncDirs.insert(f.substr(0, f.find_last_of('/')));
  }
  for (const std::string& d : syncDirs) {
    if (pathExists(d)) keep(fsutil::SyncDir(d));
  }
  std::lock_guard l(retireMu_);
  // Before any freed id can be formed again (a new part takes an id only once it has left
  // retiring_).
  if (!freed.empty()) partIdEpoch_.fetch_add(1, std::memory_order_acq_rel);
  for (const partKey& k : freed) retiring_.erase(k);
  return first;
}

std::vector<int64_t> storeImpl::reservedParts(uint32_t table) const {
  std::vector<int64_t> out;
  std::lock_guard l(retireMu_);
  for (const partKey& k : retiring_) {
    if (k.table == table) out.push_back(k.part);
  }
  return out;
}

Error storeImpl::removeUnreserved(uint32_t table) {
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<dirEntry> entries, listDir(tableDir(table), &missing));
  std::vector<int64_t> reserved = reservedParts(table);
  Error first;
  for (const dirEntry& e : entries) {
    int64_t part;
    if (e.isDir && e.name.size() > 1 && e.name[0] == 'p') {
      auto [ptr, ec] = std::from_chars(e.name.data() + 1, e.name.data() + e.name.size(), part);
      if (ec == std::errc() && ptr == e.name.data() + e.name.size() &&
          std::find(reserved.begin(), reserved.end(), part) != reserved.end()) {
        continue;
      }
    }
    Error err = removeAll(tableDir(table) + "/" + e.name);
    if (first.ok() && !err.ok()) first = err;
  }
  return first;
}

}  // namespace vorn::engine
