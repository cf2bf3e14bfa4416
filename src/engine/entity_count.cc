// The rows of one entity of a time-series table, as a sweep of it would yield them, from the
// per-part entity records the table counts keep and the memtables' record of the entity; where
// a part has no record kept yet, or the records do not settle the rows (two sources may share
// a timestamp, a bound falls among timestamps a record does not keep), from the entity's runs
// of timestamps in every part's block summaries.
#include <algorithm>

#include "engine/count_job.h"
#include "engine/pack_records.h"

namespace vorn::engine {
namespace tablecount {
namespace {

// The entity's record in recs, or null.
const entRec* findRecord(const sourceRecs& recs, std::string_view entity) {
  auto it = std::lower_bound(recs.ents.begin(), recs.ents.end(), entity,
                             [&](const entRec& x, std::string_view v) { return recs.name(x) < v; });
  if (it == recs.ents.end() || recs.name(*it) != entity) return nullptr;
  return &*it;
}

}  // namespace
}  // namespace tablecount

Result<int64_t> StoreReads::CountEntityRows(uint32_t table, std::span<const uint32_t> channels,
                                            std::string_view entity, int64_t from, int64_t to,
                                            const std::function<bool()>& canceled) const {
  using namespace tablecount;
  if (channels.empty() || from > to) return int64_t(0);
  if (canceled && canceled()) return ErrReadCanceled;
  const storeImpl& s = self();
  // One of the store's reusable read contexts: the parts' packs it opened before stay open.
  struct pooledCtx {
    const StoreReads& reads;
    std::unique_ptr<readCtx> rc;
    ~pooledCtx() {
      rc->releaseSince(0);
      rc->forgetBlocks();
      rc->idleAtDrops = rc->sharedPacks().drops();
      reads.giveSessionCtx(std::move(rc));
    }
  } pooled{*this, takeSessionCtx()};
  readCtx& rc = *pooled.rc;
  countJob j;
  aimJob(j, s, *this, table, channels, from, to, canceled);
  const bool isMutable = startJob(j);
  const readView& v = *j.view;
  int64_t horizon = kMinTS;
  {
    // The memtables' tombstones as one atomic batch left them.
    ReaderLock pub(readAccess::publish(s));
    horizon = j.active->tombOf(table, entity);
    if (const memtable* ft = v.frozenTombs(table)) horizon = std::max(horizon, ft->tombOf(table, entity));
  }
  if (const horizonMap* d = v.horizons(table)) {
    if (auto it = d->find(asKey(entity)); it != d->end()) horizon = std::max(horizon, it->second);
  }
  if (horizon >= to) return int64_t(0);
  const int64_t lo = std::max(from, horizon == kMinTS ? kMinTS : horizon + 1);
  if (horizon != kMinTS) j.horizons.emplace(std::string(entity), horizon);
  j.memEnts.emplace_back(entity);
  RETURN_IF_ERROR(openSources(rc, j, isMutable));

  // From the records table counts keep of every part, when each part has its own; else the
  // entity's runs of every part are counted at once.
  recordCache& cache = recordCache::get();
  std::vector<sourceRecsPtr> held;
  std::vector<recRef> refs;
  bool allKept = true;
  for (const partSources& ps : sourcesByPart(j)) {
    sourceRecsPtr recs = cache.find(ps.key, ps.owners);
    if (recs == nullptr && (recs = packedRecords(j, ps)) != nullptr) cache.put(ps.key, ps.owners, recs);
    if (recs == nullptr) {
      allKept = false;
      break;
    }
    if (const entRec* r = findRecord(*recs, entity)) refs.push_back({r, recs->edges.data(), recs->bits.data()});
    held.push_back(std::move(recs));
  }
  if (allKept) {
    ASSIGN_OR_RETURN(sourceRecsPtr mem, recordsOf(j, {}, 1, entity));
    if (const entRec* r = findRecord(*mem, entity)) refs.push_back({r, mem->edges.data(), mem->bits.data()});
    if (refs.empty()) return int64_t(0);
    std::vector<int64_t> scratch;
    if (std::optional<int64_t> n = combineRows(refs, lo, to, scratch)) return *n;
  }
  rangeCounter rcn(j);
  return rcn.count(entity, justAfter(entity));
}

}  // namespace vorn::engine
