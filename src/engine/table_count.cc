// The table-wide row count: the rows SweepEach would yield for every entity of a table, summed,
// without sweeping a row. Each part's blocks are walked once for all entities (entity ranges
// on several threads), from a cached summary of each block's timestamps: per entity run its
// rows as an arithmetic progression when they are one (regular reporting), else the
// timestamps themselves. Per entity and channel the runs of all parts and the memtable values
// give the channel's timestamps; where no timestamp repeats (within a run, across parts or
// with the memtable) each counts once, otherwise the distinct values at it are counted from
// the decoded rows, as a sweep's group holds them. An entity's rows are the sum over its
// timestamps of the largest count any channel has there.
//
// A filtered count (CountRowsWhere) takes the same walk. An entity whose channels hold the same
// timestamps once each has one row per timestamp with every cell set, so the filter channels'
// values, read from their blocks in step, are its rows' cells; a stretch in a block that a
// filter's pruning hint rules out is passed over undecoded, and a value outside the hint is not
// tested. Any other entity (fill, several values at one timestamp, channels apart) is swept.
#include <sched.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "engine/count_job.h"
#include "engine/pack_records.h"

namespace vorn::engine {
namespace tablecount {

int workerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// The count of CountRows, or of CountRowsWhere when test is set.
Result<int64_t> countTable(const Store& reads, const storeImpl& s, uint32_t table, std::span<const uint32_t> channels,
                           std::span<const Store::CountFilter> filters, const Store::CountTestFn* test, int64_t from,
                           int64_t to, const std::function<bool()>& canceled);

}  // namespace
}  // namespace tablecount

int64_t ReadCaches::CountedFromTimestamps() { return tablecount::sweptEntities.load(std::memory_order_relaxed); }
int64_t ReadCaches::PartRecordsFromPacks() { return tablecount::recordsFromPacks.load(std::memory_order_relaxed); }
int64_t ReadCaches::PartRecordsFromBlocks() { return tablecount::recordsFromBlocks.load(std::memory_order_relaxed); }
int64_t ReadCaches::SummaryBytes() {
  return tablecount::summaryCache::get().bytes() + tablecount::recordCache::get().bytes();
}
int64_t ReadCaches::SummaryCap() { return tablecount::summaryCache::cap() + tablecount::recordCache::cap(); }

Result<int64_t> StoreReads::CountRows(uint32_t table, std::span<const uint32_t> channels, int64_t from, int64_t to,
                                      const std::function<bool()>& canceled) const {
  return tablecount::countTable(*this, self(), table, channels, {}, nullptr, from, to, canceled);
}

Result<int64_t> StoreReads::CountRowsWhere(uint32_t table, std::span<const uint32_t> channels,
                                           std::span<const CountFilter> filters, int64_t from, int64_t to,
                                           const CountTestFn& test, const std::function<bool()>& canceled) const {
  for (const CountFilter& f : filters) {
    if (f.Cell < 0 || size_t(f.Cell) >= channels.size()) {
      return Errorf("engine: filter cell {} of {} channels", f.Cell, channels.size());
    }
  }
  return tablecount::countTable(*this, self(), table, channels, filters, &test, from, to, canceled);
}

namespace tablecount {

bool startJob(countJob& j) {
  std::shared_ptr<const TableDef> td = readAccess::table(*j.s, j.table);
  for (uint32_t ch : j.chans) {
    bool calc = false;
    if (td) {
      auto it = td->Channels.find(ch);
      calc = it != td->Channels.end() && it->second.Calculated;
    }
    j.collapse.push_back(calc);
  }
  j.view = readAccess::view(*j.s);
  j.active = j.view->activeMem();
  j.frozen = j.view->frozenRows(j.table);
  return td && td->Mutable;
}

Error openSources(readCtx& rc, countJob& j, bool isMutable) {
  for (size_t c = 0; c < j.chans.size(); c++) {
    const chanKey k{j.table, j.chans[c]};
    const std::vector<int64_t> parts = readAccess::partsInReadOrder(*j.s, *j.view, k);
    for (size_t o = 0; o < parts.size(); o++) {
      if (!isMutable && !bucketKeeps(parts[o], j.from, j.to)) continue;
      ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(j.table, k.channel, parts[o]));
      if (r == nullptr || !r->OverlapsTS(j.from, j.to)) continue;
      std::shared_ptr<const void> owner = r;
      const segment::PackReader* pack = nullptr;
      if (auto op = rc.packs.find(partKey{j.table, parts[o]}); op != rc.packs.end() && op->second.op != nullptr) {
        owner = op->second.op;
        pack = op->second.op->pr.get();
      }
      j.srcs.push_back(countSrc{c, o, parts[o], r, std::move(owner), rc.sharedBlocks(r.get()), pack});
    }
  }
  return {};
}

namespace {

// The value keys that surely pass every filter: the intersection of their Pass ranges.
std::vector<I64Range> surelyPassing(std::span<const Store::CountFilter> filters) {
  std::vector<I64Range> out;
  for (size_t i = 0; i < filters.size(); i++) {
    const std::vector<I64Range>& p = filters[i].Pass;
    if (p.empty()) return {};
    if (i == 0) {
      out = p;
      continue;
    }
    std::vector<I64Range> both;
    for (size_t a = 0, b = 0; a < out.size() && b < p.size();) {
      const int64_t lo = std::max(out[a].Lo, p[b].Lo), hi = std::min(out[a].Hi, p[b].Hi);
      if (lo <= hi) both.push_back({lo, hi});
      if (out[a].Hi < p[b].Hi) {
        a++;
      } else {
        b++;
      }
    }
    out = std::move(both);
    if (out.empty()) return {};
  }
  return out;
}

// Entity ranges cut at the sources' block boundaries, several per worker so that uneven
// ranges even out; the first starts at the empty name, each ends where the next starts.
std::vector<std::string_view> entityBounds(std::span<const countSrc> srcs, size_t workers) {
  std::vector<std::string_view> cuts;
  for (const countSrc& src : srcs) {
    for (size_t b = 0; b < src.r->NumBlocks(); b++) cuts.push_back(src.r->Span(b).FirstEntity);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const size_t want = std::min(cuts.size(), workers * 8);
  std::vector<std::string_view> bounds{std::string_view()};
  for (size_t i = 1; i < want; i++) {
    std::string_view b = cuts[i * cuts.size() / want];
    if (b > bounds.back()) bounds.push_back(b);
  }
  return bounds;
}

}  // namespace

Result<sourceRecsPtr> recordsOf(const countJob& j, std::vector<countSrc> srcs, size_t workers,
                                std::optional<std::string_view> only) {
  countJob pj;
  pj.s = j.s;
  pj.table = j.table;
  pj.chans = j.chans;
  pj.collapse = j.collapse;
  pj.canceled = j.canceled;
  pj.reads = j.reads;
  pj.view = j.view;
  pj.cacheSummaries = false;
  std::vector<std::string_view> bounds;
  std::string onlyEnd;
  if (only.has_value()) {
    onlyEnd = justAfter(*only);
    bounds = {*only, onlyEnd};
  }
  if (srcs.empty()) {
    pj.from = j.from;
    pj.to = j.to;
    pj.active = j.active;
    pj.frozen = j.frozen;
    pj.memEnts = j.memEnts;
    if (!only.has_value()) {
      bounds.push_back(std::string_view());
      const size_t want = std::min(pj.memEnts.size(), workers * 4);
      for (size_t i = 1; i < want; i++) {
        std::string_view b = pj.memEnts[i * pj.memEnts.size() / want];
        if (b > bounds.back()) bounds.push_back(b);
      }
    }
  } else {
    pj.from = kMinTS;
    pj.to = kMaxTS;
    pj.srcs = std::move(srcs);
    if (!only.has_value()) bounds = entityBounds(pj.srcs, workers);
  }
  // With one entity, bounds holds its range's start and end: one range to count.
  const size_t ranges = only.has_value() ? 1 : bounds.size();
  std::vector<sourceRecs> got(ranges);
  runParallel(ranges, workers, [&](size_t i) {
    if (pj.stop.load(std::memory_order_relaxed)) return;
    rangeCounter rcn(pj);
    std::optional<std::string_view> hi;
    if (i + 1 < bounds.size()) hi = bounds[i + 1];
    if (auto r = rcn.count(bounds[i], hi, &got[i]); !r.has_value()) pj.fail(r.error());
  });
  if (Error e = pj.firstError(); !e.ok()) return e;
  auto out = std::make_shared<sourceRecs>();
  for (const sourceRecs& g : got) {
    const uint32_t nameBase = uint32_t(out->names.size()), edgeBase = uint32_t(out->edges.size()),
                   bitBase = uint32_t(out->bits.size());
    out->names.append(g.names);
    out->edges.insert(out->edges.end(), g.edges.begin(), g.edges.end());
    out->bits.insert(out->bits.end(), g.bits.begin(), g.bits.end());
    for (entRec r : g.ents) {
      r.nameOff += nameBase;
      r.edgeOff += edgeBase;
      r.bitOff += bitBase;
      out->ents.push_back(r);
    }
  }
  out->names.shrink_to_fit();
  out->ents.shrink_to_fit();
  out->edges.shrink_to_fit();
  out->bits.shrink_to_fit();
  return sourceRecsPtr(std::move(out));
}

std::vector<partSources> sourcesByPart(const countJob& j) {
  std::map<int64_t, std::vector<size_t>> byPart;
  for (size_t i = 0; i < j.srcs.size(); i++) byPart[j.srcs[i].part].push_back(i);
  std::vector<partSources> out;
  out.reserve(byPart.size());
  for (auto& [part, idx] : byPart) {
    partSources ps;
    ps.part = part;
    ps.key.assign(reinterpret_cast<const char*>(&j.s), sizeof(j.s));
    ps.key.append(reinterpret_cast<const char*>(&j.table), sizeof(j.table));
    ps.key.append(reinterpret_cast<const char*>(&part), sizeof(part));
    for (uint32_t ch : j.chans) ps.key.append(reinterpret_cast<const char*>(&ch), sizeof(ch));
    for (size_t i : idx) ps.key.append(reinterpret_cast<const char*>(&j.srcs[i].ch), sizeof(size_t));
    for (size_t i : idx) ps.owners.push_back(j.srcs[i].owner);
    ps.idx = std::move(idx);
    out.push_back(std::move(ps));
  }
  return out;
}

namespace {

// The records of every part of the count: from the cache, else from the part's pack, else read
// once from the part's files whole.
Result<std::vector<sourceRecsPtr>> partRecords(const countJob& j, size_t workers) {
  recordCache& cache = recordCache::get();
  std::vector<sourceRecsPtr> out;
  for (partSources& ps : sourcesByPart(j)) {
    if (sourceRecsPtr got = cache.find(ps.key, ps.owners)) {
      out.push_back(std::move(got));
      continue;
    }
    if (sourceRecsPtr stored = packedRecords(j, ps)) {
      cache.put(std::move(ps.key), ps.owners, stored);
      out.push_back(std::move(stored));
      continue;
    }
    recordsFromBlocks.fetch_add(1, std::memory_order_relaxed);
    std::vector<countSrc> srcs;
    for (size_t i : ps.idx) srcs.push_back(j.srcs[i]);
    ASSIGN_OR_RETURN(sourceRecsPtr recs, recordsOf(j, std::move(srcs), workers));
    cache.put(std::move(ps.key), ps.owners, recs);
    out.push_back(std::move(recs));
  }
  return out;
}

// The count of CountRows, or of CountRowsWhere with the filters on one channel, from
// per-source entity records: an entity whose records settle its rows is counted from them
// (a filtered count then tests the filter channel's values alone); any other is counted from
// its timestamps.
Result<int64_t> countByRecords(countJob& j, size_t workers) {
  const bool filtered = j.test != nullptr;
  ASSIGN_OR_RETURN(std::vector<sourceRecsPtr> srcRecs, partRecords(j, workers));
  const bool hasMem = !j.memEnts.empty();  // the last record list is the memtables'
  if (hasMem) {
    ASSIGN_OR_RETURN(sourceRecsPtr mem, recordsOf(j, {}, workers));
    srcRecs.push_back(std::move(mem));
  }
  // Entity ranges over the names of the largest record list.
  const sourceRecs* widest = nullptr;
  for (const sourceRecsPtr& r : srcRecs) {
    if (widest == nullptr || r->ents.size() > widest->ents.size()) widest = r.get();
  }
  if (widest == nullptr) return int64_t(0);
  std::vector<std::string_view> bounds{std::string_view()};
  const size_t want = std::min(widest->ents.size(), workers * 4);
  for (size_t i = 1; i < want; i++) {
    std::string_view b = widest->name(widest->ents[i * widest->ents.size() / want]);
    if (b > bounds.back()) bounds.push_back(b);
  }
  std::vector<int64_t> counts(bounds.size(), 0);
  std::vector<std::vector<settledEnt>> settled(filtered ? bounds.size() : 0);
  std::vector<std::vector<std::string_view>> unsettled(filtered ? bounds.size() : 0);
  runParallel(bounds.size(), workers, [&](size_t bi) {
    if (j.stop.load(std::memory_order_relaxed)) return;
    // Per source: the next record in the range and where the range ends.
    std::vector<std::pair<size_t, size_t>> at(srcRecs.size());
    for (size_t k = 0; k < srcRecs.size(); k++) {
      const sourceRecs& r = *srcRecs[k];
      auto byName = [&](const entRec& x, std::string_view v) { return r.name(x) < v; };
      auto lo = std::lower_bound(r.ents.begin(), r.ents.end(), bounds[bi], byName);
      auto hi = bi + 1 < bounds.size() ? std::lower_bound(lo, r.ents.end(), bounds[bi + 1], byName) : r.ents.end();
      at[k] = {size_t(lo - r.ents.begin()), size_t(hi - r.ents.begin())};
    }
    std::vector<recRef> refs;
    std::vector<int64_t> scratch;
    std::vector<std::string> swept;
    int64_t total = 0;
    for (uint64_t seen = 0;; seen++) {
      if (seen % 1024 == 0 && (j.stop.load(std::memory_order_relaxed) || (*j.canceled && (*j.canceled)()))) {
        j.fail(ErrReadCanceled);
        return;
      }
      std::string_view ent;
      bool any = false;
      for (size_t k = 0; k < srcRecs.size(); k++) {
        if (at[k].first == at[k].second) continue;
        std::string_view n = srcRecs[k]->name(srcRecs[k]->ents[at[k].first]);
        if (!any || n < ent) ent = n;
        any = true;
      }
      if (!any) break;
      refs.clear();
      std::optional<recRef> memRef;  // a copy: combineRows reorders refs
      for (size_t k = 0; k < srcRecs.size(); k++) {
        if (at[k].first == at[k].second) continue;
        const sourceRecs& r = *srcRecs[k];
        if (r.name(r.ents[at[k].first]) != ent) continue;
        refs.push_back({&r.ents[at[k].first], r.edges.data(), r.bits.data()});
        if (hasMem && k + 1 == srcRecs.size()) memRef = refs.back();
        at[k].first++;
      }
      int64_t lo = j.from;
      if (!j.horizons.empty()) {
        auto it = j.horizons.find(asKey(ent));
        if (it != j.horizons.end()) {
          if (it->second >= j.to) {
            if (filtered) unsettled[bi].push_back(ent);
            continue;
          }
          lo = std::max(lo, it->second + 1);
        }
      }
      std::optional<int64_t> n = combineRows(refs, lo, j.to, scratch);
      if (filtered) {
        // Each row then sets every channel: no cell is filled or empty.
        for (const recRef& r : refs) {
          if (!r.r->strict || !r.r->allChans) n.reset();
        }
      }
      if (!n.has_value()) {
        swept.emplace_back(ent);
        if (filtered) unsettled[bi].push_back(ent);
      } else if (filtered) {
        int64_t memRows = 0;
        if (memRef.has_value()) memRows = rowsWithin(*memRef, lo, j.to).value_or(0);
        settled[bi].push_back({ent, lo, j.to, memRows});
      } else {
        total += *n;
      }
    }
    if (!swept.empty()) {
      sweptEntities.fetch_add(int64_t(swept.size()), std::memory_order_relaxed);
      rangeCounter rcn(j);
      for (const std::string& e : swept) {
        auto got = rcn.count(e, justAfter(e));
        if (!got.has_value()) {
          j.fail(got.error());
          return;
        }
        total += *got;
      }
    }
    counts[bi] = total;
  });
  if (Error e = j.firstError(); !e.ok()) return e;
  int64_t total = 0;
  for (int64_t n : counts) total += n;
  if (filtered) {
    std::vector<settledEnt> all;
    for (const std::vector<settledEnt>& r : settled) all.insert(all.end(), r.begin(), r.end());
    std::vector<std::string_view> others;
    for (const std::vector<std::string_view>& r : unsettled) others.insert(others.end(), r.begin(), r.end());
    ASSIGN_OR_RETURN(int64_t passing, passingSettled(j, std::move(all), std::move(others), workers));
    total += passing;
  }
  return total;
}

Result<int64_t> countTable(const Store& reads, const storeImpl& s, uint32_t table, std::span<const uint32_t> channels,
                           std::span<const Store::CountFilter> filters, const Store::CountTestFn* test, int64_t from,
                           int64_t to, const std::function<bool()>& canceled) {
  if (channels.empty() || from > to) return int64_t(0);
  readCtx rc(s);
  countJob j;
  aimJob(j, s, reads, table, channels, from, to, canceled);
  if (test != nullptr) {
    j.test = test;
    for (const Store::CountFilter& f : filters) {
      j.filt.push_back(size_t(f.Cell));
      if (f.Hint && (f.Hint->StrEq || !f.Hint->Ranges.empty())) j.hints.push_back({size_t(f.Cell), &*f.Hint});
    }
    std::sort(j.filt.begin(), j.filt.end());
    j.filt.erase(std::unique(j.filt.begin(), j.filt.end()), j.filt.end());
    if (j.filt.size() == 1) j.pass = surelyPassing(filters);
  }
  const bool isMutable = startJob(j);
  const readView& v = *j.view;
  {
    // The memtables' entities and tombstones as one atomic batch left them.
    ReaderLock pub(readAccess::publish(s));
    absl::flat_hash_set<std::string> ents;
    for (const memtable* m : {j.active, j.frozen}) {
      if (m != nullptr) m->forEachEntity(table, [&](std::string_view e) { ents.emplace(e); });
    }
    j.memEnts.assign(ents.begin(), ents.end());
    auto addTombs = [&](const absl::flat_hash_map<std::string, int64_t>& m) {
      for (const auto& [e, ts] : m) {
        auto [it, fresh] = j.horizons.try_emplace(e, ts);
        if (!fresh && ts > it->second) it->second = ts;
      }
    };
    addTombs(j.active->tombLatest(table));
    if (const memtable* ft = v.frozenTombs(table)) addTombs(ft->tombLatest(table));
  }
  std::sort(j.memEnts.begin(), j.memEnts.end());
  if (const horizonMap* d = v.horizons(table)) {
    for (const auto& [e, ts] : *d) {
      auto [it, fresh] = j.horizons.try_emplace(e, ts);
      if (!fresh && ts > it->second) it->second = ts;
    }
  }
  RETURN_IF_ERROR(openSources(rc, j, isMutable));
  const size_t workers = size_t(workerCount());
  if (test == nullptr || j.filt.size() == 1) return countByRecords(j, workers);
  const std::vector<std::string_view> bounds = entityBounds(j.srcs, workers);
  std::vector<int64_t> counts(bounds.size(), 0);
  runParallel(bounds.size(), workers, [&](size_t i) {
    if (j.stop.load(std::memory_order_relaxed)) return;
    rangeCounter rcn(j);
    std::optional<std::string_view> hi;
    if (i + 1 < bounds.size()) hi = bounds[i + 1];
    auto got = rcn.count(bounds[i], hi);
    if (!got.has_value()) {
      j.fail(got.error());
      return;
    }
    counts[i] = *got;
  });
  if (Error e = j.firstError(); !e.ok()) return e;
  int64_t total = 0;
  for (int64_t n : counts) total += n;
  return total;
}

}  // namespace
}  // namespace tablecount

}  // namespace vorn::engine
