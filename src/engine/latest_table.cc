// The newest value of every entity of a channel (LatestByEntity, UnmergedLatest) and the
// entity lists of a table. Ties: a memtable value beats every part at the same ts, the active
// memtable the frozen one, and a later part in read order an earlier one; values at or before
// the entity's tombstone horizon are hidden.
#include <algorithm>
#include <span>
#include <thread>

#include "engine/parallel.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

namespace {

// Threads that make the missing tails of one call.
size_t coldWorkers() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  return n;
}
// Fewer missing blocks than this are made on the calling thread alone.
constexpr size_t kParallelTails = 4;

// The tails of the blocks `need` of r, in that order, into out. Tails in the shared cache
// (tails, null when r has none) are taken as they are; the others are made from their blocks,
// on several threads when there are a few, after the kernel was asked to read their bytes.
Error tailsOfBlocks(readCtx& rc, const ReaderPtr& r, std::span<const size_t> need, tailCache* tails,
                    std::vector<tailCache::TailsPtr>& out, std::vector<size_t>& missing) {
  out.assign(need.size(), nullptr);
  missing.clear();
  for (size_t j = 0; j < need.size(); j++) {
    if (tails != nullptr && (out[j] = tails->find(r, need[j]))) continue;
    missing.push_back(need[j]);
  }
  if (missing.empty()) return {};
  r->AdviseBlocks(missing);
  blockCache* blocks = tails != nullptr ? rc.sharedBlocks(r.get()) : nullptr;
  std::vector<tailCache::TailsPtr> made(missing.size());
  std::vector<Error> errs(missing.size());
  auto make = [&](size_t m) {
    if (tails != nullptr) {
      Result<tailCache::TailsPtr> t = tails->get(r, missing[m], blocks);
      if (t.has_value()) {
        made[m] = std::move(*t);
      } else {
        errs[m] = t.error();
      }
      return;
    }
    segment::DecodedBlock blk;
    if (Error err = r->Block(missing[m], blk); !err.ok()) {
      errs[m] = err;
      return;
    }
    made[m] = tailsOfBlock(blk);
  };
  runParallel(missing.size(), missing.size() >= kParallelTails ? coldWorkers() : 1, make);
  for (const Error& err : errs) {
    if (!err.ok()) return err;
  }
  for (size_t j = 0, m = 0; j < need.size(); j++) {
    if (!out[j]) out[j] = std::move(made[m++]);
  }
  return {};
}

// The files' positions in read order, walked newest first: by their newest ts, the later in
// read order first among equals (it wins a tie). newest[i]: file i's newest ts.
void newestFirst(const std::vector<ReaderPtr>& readers, std::vector<size_t>& walk, std::vector<int64_t>& newest) {
  walk.resize(readers.size());
  newest.assign(readers.size(), kMinTS);
  for (size_t i = 0; i < readers.size(); i++) {
    walk[i] = i;
    if (std::optional<I64Range> tr = readers[i]->TSRange()) newest[i] = tr->Hi;
  }
  std::sort(walk.begin(), walk.end(), [&](size_t a, size_t b) {
    return newest[a] != newest[b] ? newest[a] > newest[b] : a > b;
  });
}

// The blocks of r that may hold an entity's last row of the file, chosen from the block index
// alone. A block wholly inside one entity's run that goes on in the next block holds none;
// when every entity of the pack has a value already (covered), a block whose rows are all
// older than minFound is passed over too.
void blocksWithLastRows(const segment::Reader& r, bool covered, int64_t minFound, std::vector<size_t>& need) {
  need.clear();
  const size_t n = r.NumBlocks();
  for (size_t b = 0; b < n; b++) {
    if (covered && r.Span(b).MaxTS < minFound) continue;
    if (b + 1 < n) {
      const segment::BlockSpan sp = r.Span(b);
      if (sp.FirstEntity == sp.LastEntity && r.Span(b + 1).FirstEntity == sp.LastEntity) continue;
    }
    need.push_back(b);
  }
}

}  // namespace

absl::flat_hash_map<std::string, Sample> StoreReads::UnmergedLatest(uint32_t table, uint32_t channel) const {
  const storeImpl& s = self();
  chanKey k{table, channel};
  viewPtr view = readAccess::view(s);
  ReaderLock pub(readAccess::publish(s));
  absl::flat_hash_map<std::string, Sample> out = view->activeMem()->latestByEntity(k);
  if (const memtable* fz = view->frozenRows(table)) {
    for (auto& [e, v] : fz->latestByEntity(k)) {
      auto [it, fresh] = out.try_emplace(e, v);
      if (!fresh && v.TS > it->second.TS) it->second = std::move(v);
    }
  }
  return out;
}

Result<absl::flat_hash_map<std::string, Sample>> StoreReads::LatestByEntity(uint32_t table, uint32_t channel) const {
  const storeImpl& s = self();
  chanKey k{table, channel};
  readCtx rc(s);
  absl::flat_hash_map<std::string, Sample> mem;
  absl::flat_hash_map<std::string, int64_t> horizon;
  std::vector<ReaderPtr> readers;
  std::vector<const std::vector<std::string>*> packEnts;  // per reader its pack's entities, or null
  {
    viewPtr view = readAccess::view(s);
    ReaderLock pub(readAccess::publish(s));
    mem = view->activeMem()->latestByEntity(k);
    auto addTombs = [&](const absl::flat_hash_map<std::string, int64_t>& m) {
      for (const auto& [e, ts] : m) {
        auto [it, fresh] = horizon.try_emplace(e, ts);
        if (!fresh && ts > it->second) it->second = ts;
      }
    };
    addTombs(view->activeMem()->tombLatest(table));
    if (const memtable* fz = view->frozenRows(table)) {
      for (auto& [e, v] : fz->latestByEntity(k)) {
        auto [it, fresh] = mem.try_emplace(e, v);
        if (!fresh && v.TS > it->second.TS) it->second = std::move(v);
      }
    }
    if (const memtable* fz = view->frozenTombs(table)) addTombs(fz->tombLatest(table));
    if (const horizonMap* d = view->horizons(table)) {
      for (const auto& [e, ts] : *d) {
        auto [it, fresh] = horizon.try_emplace(e, ts);
        if (!fresh && ts > it->second) it->second = ts;
      }
    }
    pub.unlock();
    // The files are opened (and compressed channels decoded) without any store lock.
    for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
      ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, channel, part));
      if (r == nullptr) continue;
      ASSIGN_OR_RETURN(segment::PackReader * pr, rc.packReader(table, part));
      readers.push_back(r);
      packEnts.push_back(pr != nullptr ? pr->Entities() : nullptr);
    }
  }
  // The newest value of an entity among the files is its row of greatest ts; among equal ts
  // the one of the later part in read order, and within a part the later row. Files are
  // walked newest first by time extent: once every entity of a pack has a value, a block of
  // it whose newest ts is below the smallest ts found so far cannot change any answer, and
  // with data arriving in time order that is every block of every older pack.
  struct best {
    Sample v;
    size_t order = 0;  // read-order position of the file it came from
  };
  absl::flat_hash_map<std::string, best> found;
  found.reserve(mem.size());
  std::vector<size_t> walk;
  std::vector<int64_t> newest;
  newestFirst(readers, walk, newest);
  int64_t minFound = kMinTS;  // the smallest ts found; meaningful once found is not empty
  // Entity lists known to be covered by found (which only grows); packs of one fold history
  // usually list the same entities, so one lookup pass serves them all.
  std::vector<const std::vector<std::string>*> coveredLists;
  auto coveredBy = [&](const std::vector<std::string>* list) {
    if (list == nullptr || list->size() > found.size()) return false;
    for (const std::vector<std::string>* c : coveredLists) {
      if (*c == *list) return true;
    }
    if (!std::all_of(list->begin(), list->end(), [&](const std::string& e) { return found.contains(e); })) return false;
    coveredLists.push_back(list);
    return true;
  };
  // The row (entity, ts) of the file at read-order position order replaces the entity's best
  // when it is the first, has a greater ts, or an equal ts in a later file.
  auto consider = [&](std::string_view e, int64_t ts, size_t order, auto valueInto) {
    auto it = found.find(asKey(e));
    if (it == found.end()) {
      it = found.emplace(std::string(e), best{}).first;
    } else if (ts < it->second.v.TS || (ts == it->second.v.TS && order < it->second.order)) {
      return;
    }
    it->second.v.TS = ts;
    it->second.order = order;
    valueInto(it->second.v.Val);
  };
  std::vector<size_t> need, missing;
  std::vector<tailCache::TailsPtr> tailsGot;
  for (size_t order : walk) {
    const ReaderPtr& r = readers[order];
    // Every entity of the reader's pack has a value already.
    const bool covered = coveredBy(packEnts[order]);
    if (covered && newest[order] < minFound) continue;
    blockCache* cache = rc.sharedBlocks(r.get());
    tailCache* tails = cache != nullptr ? rc.sharedTails(r.get()) : nullptr;
    // The blocks that may hold a last row, chosen from the block index alone; their tails are
    // then made together (in parallel when not cached) and looked at in block order.
    blocksWithLastRows(*r, covered, minFound, need);
    // Rows are sorted by (entity, ts): within a block only the last row of each entity's run
    // can win; the tails hold exactly those rows.
    RETURN_IF_ERROR(tailsOfBlocks(rc, r, need, tails, tailsGot, missing));
    for (size_t k = 0; k < tailsGot.size(); k++) {
      const tailCache::TailsPtr& t = tailsGot[k];
      if (t->viaBlock) {
        ASSIGN_OR_RETURN(blockCache::BlockPtr b, tails->blockOf(*t, r, need[k]));
        b->ForEachRun([&](std::string_view ent, size_t, size_t end) {
          consider(ent, b->TS[end - 1], order, [&](record::Value& v) { b->ValueInto(end - 1, v); });
        });
        continue;
      }
      for (size_t j = 0; j < t->ents.size(); j++) {
        consider(t->ents[j], t->ts[j], order, [&](record::Value& v) { assignValue(v, t->vals[j]); });
      }
    }
    if (!found.empty()) {
      minFound = kMaxTS;
      for (const auto& [e, bv] : found) minFound = std::min(minFound, bv.v.TS);
    }
  }
  absl::flat_hash_map<std::string, Sample> out;
  out.reserve(std::max(found.size(), mem.size()));
  for (auto& [e, bv] : found) out.emplace(e, std::move(bv.v));
  for (auto& [e, v] : mem) {
    auto [it, fresh] = out.try_emplace(e, v);
    if (!fresh && v.TS >= it->second.TS) it->second = std::move(v);
  }
  if (!horizon.empty()) {
    absl::erase_if(out, [&](const auto& kv) {
      auto h = horizon.find(kv.first);
      return h != horizon.end() && h->second >= kv.second.TS;
    });
  }
  return out;
}

// ---- the newest values of several channels as entity-sorted columns ----

namespace {

// One entity's newest value of a channel found so far: views of a block's tails or of the
// memtables' copy, both held by the call.
struct newestEntry {
  std::string_view ent;
  int64_t ts;
  size_t order;  // read-order position of the file it came from
  const record::Value* val;
};

// Whether the row (ts, order) replaces the entity's best so far: a greater ts, or an equal ts
// in the same or a later file in read order (within a file the later row).
inline bool replaces(int64_t ts, size_t order, const newestEntry& best) {
  return ts > best.ts || (ts == best.ts && order >= best.order);
}

// What one channel's read holds: the tails and memtable values its entries point into.
struct channelNewest {
  std::vector<tailCache::TailsPtr> held;
  absl::flat_hash_map<std::string, Sample> mem;
  std::vector<newestEntry> found;  // ascending by entity, one per entity
};

// Folds the entity-sorted rows of one file (rows: in the order they are to be considered)
// into found, keeping per entity the row that wins by replaces.
void mergeFile(std::vector<newestEntry>& found, std::vector<newestEntry>& rows, std::vector<newestEntry>& next) {
  // Block tails come in entity order; a run cut at a block boundary gives an entity twice in a
  // row, and the later row is the one considered later.
  bool sorted = true;
  size_t w = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    if (w > 0) {
      const int c = rows[w - 1].ent.compare(rows[i].ent);
      if (c == 0) {
        if (replaces(rows[i].ts, rows[i].order, rows[w - 1])) rows[w - 1] = rows[i];
        continue;
      }
      if (c > 0) sorted = false;
    }
    rows[w++] = rows[i];
  }
  rows.resize(w);
  if (!sorted) {
    std::stable_sort(rows.begin(), rows.end(), [](const newestEntry& a, const newestEntry& b) { return a.ent < b.ent; });
    w = 0;
    for (size_t i = 0; i < rows.size(); i++) {
      if (w > 0 && rows[w - 1].ent == rows[i].ent) {
        if (replaces(rows[i].ts, rows[i].order, rows[w - 1])) rows[w - 1] = rows[i];
        continue;
      }
      rows[w++] = rows[i];
    }
    rows.resize(w);
  }
  next.clear();
  next.reserve(found.size() + rows.size());
  size_t i = 0, j = 0;
  while (i < found.size() && j < rows.size()) {
    const int c = found[i].ent.compare(rows[j].ent);
    if (c < 0) {
      next.push_back(found[i++]);
    } else if (c > 0) {
      next.push_back(rows[j++]);
    } else {
      next.push_back(replaces(rows[j].ts, rows[j].order, found[i]) ? rows[j] : found[i]);
      i++, j++;
    }
  }
  next.insert(next.end(), found.begin() + ptrdiff_t(i), found.end());
  next.insert(next.end(), rows.begin() + ptrdiff_t(j), rows.end());
  found.swap(next);
}

// Whether every entity of the sorted list has an entry in found (sorted).
bool listCovered(const std::vector<std::string>& list, const std::vector<newestEntry>& found) {
  if (list.size() > found.size()) return false;
  size_t i = 0;
  for (const std::string& e : list) {
    while (i < found.size() && found[i].ent < e) i++;
    if (i == found.size() || found[i].ent != e) return false;
    i++;
  }
  return true;
}

// The newest values in the files of one channel, walked as LatestByEntity walks them, into
// cn.found. readers/packEnts: the channel's readers in read order and their packs' entities.
Error newestInFiles(readCtx& rc, const std::vector<ReaderPtr>& readers,
                    const std::vector<const std::vector<std::string>*>& packEnts, channelNewest& cn) {
  std::vector<size_t> walk;
  std::vector<int64_t> newest;
  newestFirst(readers, walk, newest);
  int64_t minFound = kMinTS;  // the smallest ts found; meaningful once found is not empty
  std::vector<const std::vector<std::string>*> coveredLists;
  auto coveredBy = [&](const std::vector<std::string>* list) {
    if (list == nullptr || list->size() > cn.found.size()) return false;
    if (std::find(coveredLists.begin(), coveredLists.end(), list) != coveredLists.end()) return true;
    if (!listCovered(*list, cn.found)) return false;
    coveredLists.push_back(list);
    return true;
  };
  std::vector<size_t> need, missing;
  std::vector<tailCache::TailsPtr> tailsGot;
  std::vector<newestEntry> rows, next;
  for (size_t order : walk) {
    const ReaderPtr& r = readers[order];
    const bool covered = coveredBy(packEnts[order]);
    if (covered && newest[order] < minFound) continue;
    blockCache* cache = rc.sharedBlocks(r.get());
    tailCache* tails = cache != nullptr ? rc.sharedTails(r.get()) : nullptr;
    blocksWithLastRows(*r, covered, minFound, need);
    RETURN_IF_ERROR(tailsOfBlocks(rc, r, need, tails, tailsGot, missing));
    rows.clear();
    for (size_t k = 0; k < tailsGot.size(); k++) {
      tailCache::TailsPtr t = tailsGot[k];
      if (t->viaBlock) {  // the entries point into what they come from: a copy held until the end
        ASSIGN_OR_RETURN(blockCache::BlockPtr b, tails->blockOf(*t, r, need[k]));
        t = tailsOfBlock(*b);
      }
      for (size_t j = 0; j < t->ents.size(); j++) rows.push_back({t->ents[j], t->ts[j], order, &t->vals[j]});
      cn.held.push_back(std::move(t));
    }
    mergeFile(cn.found, rows, next);
    if (!cn.found.empty()) {
      minFound = kMaxTS;
      for (const newestEntry& e : cn.found) minFound = std::min(minFound, e.ts);
    }
  }
  return {};
}

}  // namespace

Result<NewestColumns> StoreReads::LatestColumns(uint32_t table, std::span<const uint32_t> channels) const {
  const storeImpl& s = self();
  readCtx rc(s);
  const size_t nch = channels.size();
  std::vector<channelNewest> per(nch);
  absl::flat_hash_map<std::string, int64_t> horizon;
  std::vector<std::vector<ReaderPtr>> readers(nch);
  std::vector<std::vector<const std::vector<std::string>*>> packEnts(nch);
  {
    viewPtr view = readAccess::view(s);
    ReaderLock pub(readAccess::publish(s));
    const memtable* fz = view->frozenRows(table);
    for (size_t c = 0; c < nch; c++) {
      const chanKey k{table, channels[c]};
      absl::flat_hash_map<std::string, Sample>& mem = per[c].mem;
      mem = view->activeMem()->latestByEntity(k);
      if (fz != nullptr) {
        for (auto& [e, v] : fz->latestByEntity(k)) {
          auto [it, fresh] = mem.try_emplace(e, v);
          if (!fresh && v.TS > it->second.TS) it->second = std::move(v);
        }
      }
    }
    auto addTombs = [&](const absl::flat_hash_map<std::string, int64_t>& m) {
      for (const auto& [e, ts] : m) {
        auto [it, fresh] = horizon.try_emplace(e, ts);
        if (!fresh && ts > it->second) it->second = ts;
      }
    };
    addTombs(view->activeMem()->tombLatest(table));
    if (const memtable* ft = view->frozenTombs(table)) addTombs(ft->tombLatest(table));
    if (const horizonMap* d = view->horizons(table)) addTombs(*d);
    pub.unlock();
    for (size_t c = 0; c < nch; c++) {
      const chanKey k{table, channels[c]};
      for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
        ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, k.channel, part));
        if (r == nullptr) continue;
        ASSIGN_OR_RETURN(segment::PackReader * pr, rc.packReader(table, part));
        readers[c].push_back(r);
        packEnts[c].push_back(pr != nullptr ? pr->Entities() : nullptr);
      }
    }
  }
  std::vector<newestEntry> memRows, next;
  for (size_t c = 0; c < nch; c++) {
    channelNewest& cn = per[c];
    RETURN_IF_ERROR(newestInFiles(rc, readers[c], packEnts[c], cn));
    // A memtable value beats the files' at an equal ts.
    memRows.clear();
    memRows.reserve(cn.mem.size());
    for (const auto& [e, v] : cn.mem) memRows.push_back({e, v.TS, 0, &v.Val});
    std::sort(memRows.begin(), memRows.end(), [](const newestEntry& a, const newestEntry& b) { return a.ent < b.ent; });
    if (!memRows.empty()) {
      next.clear();
      next.reserve(cn.found.size() + memRows.size());
      size_t i = 0, j = 0;
      while (i < cn.found.size() && j < memRows.size()) {
        const int cmp = cn.found[i].ent.compare(memRows[j].ent);
        if (cmp < 0) {
          next.push_back(cn.found[i++]);
        } else if (cmp > 0) {
          next.push_back(memRows[j++]);
        } else {
          next.push_back(memRows[j].ts >= cn.found[i].ts ? memRows[j] : cn.found[i]);
          i++, j++;
        }
      }
      next.insert(next.end(), cn.found.begin() + ptrdiff_t(i), cn.found.end());
      next.insert(next.end(), memRows.begin() + ptrdiff_t(j), memRows.end());
      cn.found.swap(next);
    }
    if (!horizon.empty()) {
      std::erase_if(cn.found, [&](const newestEntry& e) {
        auto h = horizon.find(asKey(e.ent));
        return h != horizon.end() && h->second >= e.ts;
      });
    }
  }
  // The columns: every entity of any channel, in order.
  NewestColumns out;
  size_t total = 0;
  for (const channelNewest& cn : per) total = std::max(total, cn.found.size());
  out.Entities.reserve(total);
  std::vector<size_t> at(nch, 0);
  out.Chans.resize(nch);
  for (NewestColumns::Column& col : out.Chans) {
    col.Has.reserve(total);
    col.Vals.reserve(total);
  }
  for (;;) {
    std::string_view least;
    bool any = false;
    for (size_t c = 0; c < nch; c++) {
      if (at[c] == per[c].found.size()) continue;
      std::string_view e = per[c].found[at[c]].ent;
      if (!any || e < least) least = e;
      any = true;
    }
    if (!any) break;
    const size_t k = out.Entities.size();
    out.Entities.emplace_back(least);
    for (size_t c = 0; c < nch; c++) {
      NewestColumns::Column& col = out.Chans[c];
      col.Has.resize(k + 1, 0);
      col.Vals.resize(k + 1);
      if (at[c] == per[c].found.size() || per[c].found[at[c]].ent != least) continue;
      const newestEntry& e = per[c].found[at[c]++];
      col.Has[k] = 1;
      col.Vals[k].TS = e.ts;
      assignValue(col.Vals[k].Val, *e.val);
    }
  }
  return out;
}

Result<std::vector<std::string>> StoreReads::EntitiesInRange(uint32_t table, int64_t from, int64_t to) const {
  const storeImpl& s = self();
  readCtx rc(s);
  rc.budget = NewStatementReadBudget();
  rc.ownBudget = true;
  bool isMutable = tableMutable(s, table);
  bool whole = from == kMinTS && to == kMaxTS;
  absl::flat_hash_set<std::string> set;
  std::vector<segment::PackReader*> lists;
  absl::flat_hash_set<segment::PackReader*> listed;
  std::vector<ReaderPtr> readers;
  // With a window: per part its channels' readers and its pack (null when it has none).
  struct partReaders {
    segment::PackReader* pack = nullptr;
    std::vector<ReaderPtr> readers;
  };
  absl::flat_hash_map<int64_t, partReaders> byPart;
  std::vector<int64_t> partOrder;
  {
    viewPtr view = readAccess::view(s);
    for (const auto& [k, parts] : view->registry) {
      if (k.table != table) continue;
      for (int64_t part : *parts) {
        if (!isMutable && !bucketKeeps(part, from, to)) continue;
        if (whole) {
          ASSIGN_OR_RETURN(segment::PackReader * pr, rc.packReader(table, part));
          if (pr != nullptr && listed.contains(pr)) continue;
          if (pr != nullptr && pr->Entities() != nullptr) {
            listed.insert(pr);
            lists.push_back(pr);
            continue;
          }
        }
        ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, k.channel, part));
        if (r == nullptr) continue;
        if (whole) {
          readers.push_back(r);
          continue;
        }
        auto [it, fresh] = byPart.try_emplace(part);
        if (fresh) {
          partOrder.push_back(part);
          ASSIGN_OR_RETURN(it->second.pack, rc.packReader(table, part));
        }
        it->second.readers.push_back(r);
      }
    }
    ReaderLock pub(readAccess::publish(s));
    auto add = [&](std::string_view e) {
      if (!set.contains(asKey(e))) set.emplace(e);
    };
    for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
      if (m == nullptr) continue;
      if (whole) {
        m->forEachEntity(table, add);
      } else {
        m->forEachEntityIn(table, from, to, add);
      }
    }
  }
  // A part whose every row lies in the window lists the entities of its pack; in another
  // one, once the set holds every entity of its pack, its other channels can add nothing.
  auto covers = [&](const std::vector<std::string>& list) {
    return std::all_of(list.begin(), list.end(), [&](const std::string& e) { return set.contains(e); });
  };
  for (int64_t part : partOrder) {
    partReaders& pr = byPart[part];
    const std::vector<std::string>* list = pr.pack != nullptr ? pr.pack->Entities() : nullptr;
    if (list != nullptr) {
      if (listed.contains(pr.pack)) continue;
      // Every channel of the pack is among the readers, and each lies in the window.
      bool inside = pr.pack->Channels().size() == pr.readers.size();
      for (const ReaderPtr& r : pr.readers) {
        std::optional<I64Range> tr = r->TSRange();
        inside = inside && (!tr || (tr->Lo >= from && tr->Hi <= to));
      }
      if (inside) {
        listed.insert(pr.pack);
        lists.push_back(pr.pack);
        continue;
      }
    }
    for (const ReaderPtr& r : pr.readers) {
      if (!r->OverlapsTS(from, to)) continue;
      RETURN_IF_ERROR(r->EachEntityTS(from, to, [&](std::string_view e) -> Error {
        if (!set.contains(asKey(e))) set.emplace(e);
        return {};
      }));
      if (list != nullptr && covers(*list)) break;
    }
  }
  for (segment::PackReader* pr : lists) {
    for (const std::string& e : *pr->Entities()) set.insert(e);
  }
  for (const ReaderPtr& r : readers) {
    segment::DecodedBlock blk;
    for (size_t b = 0; b < r->NumBlocks(); b++) {
      RETURN_IF_ERROR(r->Block(b, blk));
      for (size_t i = 0; i < blk.size(); i++) {
        if (i > 0 && blk.Entities[i] == blk.Entities[i - 1]) continue;
        if (!set.contains(asKey(blk.Entities[i]))) set.emplace(blk.Entities[i]);
      }
    }
  }
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn::engine
