// Value probes of text channels: every (entity, ts) holding one text (IndexProbe, through the
// value postings of packs where they exist and Bloom-pruned block scans elsewhere, plus the
// memtables, minus rows hidden by tombstones), the entities that may currently hold it
// (StrEqCandidates) and the block counts a planner chooses its lookup by (StrEqPrune).
#include <algorithm>

#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

namespace {

// Blocks and memtable values carry their own kind, so the lookups here test it before they compare
// a text.
bool isText(record::Kind k) { return k == record::KindString || k == record::KindBytes; }

// Looks the entity up without building a string and allocates the key only for its first hit. The
// list is left unsorted and may hold a ts twice; IndexProbe sorts and dedupes it at the end.
void addHit(ProbeHits& out, std::string_view entity, int64_t ts) {
  auto it = out.find(asKey(entity));
  if (it == out.end()) it = out.emplace(std::string(entity), std::vector<int64_t>{}).first;
  it->second.push_back(ts);
}

// Adds every row of the decoded block with ts in [from, to] whose text is value.
void matchBlock(const segment::DecodedBlock& b, std::string_view value, int64_t from, int64_t to, ProbeHits& out) {
  if (!isText(b.kind)) return;
  for (size_t i = 0; i < b.size(); i++) {
    if (b.TS[i] < from || b.TS[i] > to || b.Strs[i] != value) continue;
    addHit(out, b.Entities[i], b.TS[i]);
  }
}

// Decodes every block of r whose Bloom filter may hold value (a block without a filter may)
// and adds its matching rows. A segment of a kind without text holds no match.
Error scanChannelForStr(const segment::Reader& r, std::string_view value, int64_t from, int64_t to,
                        segment::DecodedBlock& blk, ProbeHits& out) {
  // Cheapest way out first: the wrong kind, no overlap in time, or a text that every block's
  // filter rules out ends the call before a block is decoded.
  if (!isText(r.Meta().Kind) || !r.OverlapsTS(from, to) || !r.AnyBlockMayContainStr(value)) return {};
  for (size_t b = 0; b < r.NumBlocks(); b++) {
    segment::BlockSpan sp = r.Span(b);
    // Both ends of the range are inclusive, so a block whose MaxTS equals from is still decoded.
    if (sp.MaxTS < from || sp.MinTS > to || !r.BlockMayContainStr(b, value)) continue;
    RETURN_IF_ERROR(r.Block(b, blk));
    matchBlock(blk, value, from, to, out);
  }
  return {};
}

// Keeps the greatest ts per entity, so the sources may be merged in any order: 500 followed by 300
// stays 500.
void maxInto(horizonMap& into, std::string_view entity, int64_t ts) {
  auto [it, fresh] = into.try_emplace(std::string(entity), ts);
  if (!fresh && ts > it->second) it->second = ts;
}

}  // namespace

// Works in three steps: under the view it sorts the parts by how they can be searched and collects
// memtable hits and tombstone horizons; then it decodes the candidate blocks; last it sorts,
// dedupes and trims the hits. Decoding comes after the publish lock is released. Nothing here
// ranks rows of equal ts against each other.
Result<ProbeHits> StoreReads::IndexProbe(uint32_t table, uint32_t channel, std::string_view value, int64_t from,
                                         int64_t to) const {
  const storeImpl& s = self();
  const chanKey k{table, channel};
  const uint64_t h = segment::HashValue(value);
  // Declared outside the view's block because the pack readers obtained through it are still used
  // after that block ends.
  readCtx rc(s);
  struct job {
    segment::PackReader* pr;
    int64_t part;
    std::vector<uint32_t> blocks;
  };
  std::vector<job> jobs;
  std::vector<std::pair<segment::PackReader*, int64_t>> scans;
  std::vector<ReaderPtr> legacy;
  ProbeHits out;
  horizonMap horizon;
  if (from > to) return out;
  {
    viewPtr view = readAccess::view(s);
    for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
      ASSIGN_OR_RETURN(segment::PackReader * pr, rc.packReader(table, part));
      // A null pack reader means the part has to be tried as a single channel file instead.
      if (pr == nullptr) {
        ASSIGN_OR_RETURN(ReaderPtr lr, rc.openLegacy(k, part));
        if (lr != nullptr) legacy.push_back(std::move(lr));
        continue;
      }
      if (!pr->Has(channel)) continue;
      if (!pr->HasPostings(channel)) {
        scans.emplace_back(pr, part);
        continue;
      }
      // The postings are asked by hash, so the blocks are only candidates; matchBlock later
      // compares the text itself. No blocks means this pack adds nothing.
      std::vector<uint32_t> blocks = pr->ProbeBlocks(channel, h);
      if (!blocks.empty()) jobs.push_back({pr, part, std::move(blocks)});
    }
    ReaderLock pub(readAccess::publish(s));
    auto hit = [&](std::string_view e, int64_t ts) { addHit(out, e, ts); };
    if (const memtable* fz = view->frozenRows(table)) fz->matchStr(k, value, from, to, hit);
    view->activeMem()->matchStr(k, value, from, to, hit);
    // Tombstones come from the frozen and active memtables and from the view's horizons; the
    // latest ts per entity wins across all three.
    for (const memtable* m : {view->frozenTombs(table), view->activeMem()}) {
      if (m == nullptr) continue;
      for (const auto& [e, ts] : m->tombLatest(table)) maxInto(horizon, e, ts);
    }
    if (const horizonMap* d = view->horizons(table)) {
      for (const auto& [e, ts] : *d) maxInto(horizon, e, ts);
    }
  }

  segment::DecodedBlock blk;
  for (const job& j : jobs) {
    ASSIGN_OR_RETURN(ReaderPtr r, rc.chanFromPack(j.pr, table, j.part, channel));
    if (r == nullptr || !isText(r->Meta().Kind)) continue;
    for (uint32_t b : j.blocks) {
      if (b >= r->NumBlocks()) continue;
      segment::BlockSpan sp = r->Span(b);
      if (sp.MaxTS < from || sp.MinTS > to) continue;
      RETURN_IF_ERROR(r->Block(b, blk));
      matchBlock(blk, value, from, to, out);
    }
  }
  for (const auto& [pr, part] : scans) {
    ASSIGN_OR_RETURN(ReaderPtr r, rc.chanFromPack(pr, table, part, channel));
    if (r != nullptr) RETURN_IF_ERROR(scanChannelForStr(*r, value, from, to, blk, out));
  }
  for (const ReaderPtr& r : legacy) RETURN_IF_ERROR(scanChannelForStr(*r, value, from, to, blk, out));

  for (auto it = out.begin(); it != out.end();) {
    std::vector<int64_t>& tss = it->second;
    // The same row can turn up in several parts or in a memtable too, so {3000, 1000, 3000}
    // becomes {1000, 3000}. The trim below relies on this order.
    std::sort(tss.begin(), tss.end());
    tss.erase(std::unique(tss.begin(), tss.end()), tss.end());
    if (auto hz = horizon.find(it->first); hz != horizon.end()) {
      // The horizon itself is hidden as well: with hits {1000, 2000, 3000} and a horizon of 2000,
      // only 3000 stays.
      tss.erase(tss.begin(), std::upper_bound(tss.begin(), tss.end(), hz->second));
    }
    if (tss.empty()) {
      // The iterator steps on before its entry is erased. Dropping emptied entries means that no
      // entity is returned without a ts.
      out.erase(it++);
    } else {
      ++it;
    }
  }
  return out;
}

// The result may hold too many entities: a match in any stored block counts even if a newer row
// replaced it, and tombstones are not consulted. Callers must check the current value. skipped may
// be null; it is added to, never reset.
Result<std::vector<std::string>> StoreReads::StrEqCandidates(uint32_t table, uint32_t channel, std::string_view value,
                                                             int64_t* skipped) const {
  const storeImpl& s = self();
  const chanKey k{table, channel};
  readCtx rc(s);
  absl::flat_hash_set<std::string> set;
  std::vector<ReaderPtr> kept;
  {
    viewPtr view = readAccess::view(s);
    for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
      ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, channel, part));
      if (r == nullptr) continue;
      // A segment ruled out as a whole adds all its blocks to skipped, say 10 at once; in a kept
      // segment each pruned block adds one.
      if (r->AnyBlockMayContainStr(value)) {
        kept.push_back(std::move(r));
      } else if (skipped != nullptr) {
        *skipped += int64_t(r->NumBlocks());
      }
    }
    ReaderLock pub(readAccess::publish(s));
    for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
      if (m == nullptr) continue;
      // Only each entity's newest value within that memtable is compared, since an older one there
      // cannot be current.
      for (const auto& [e, v] : m->latestByEntity(k)) {
        if (isText(v.Val.Kind) && v.Val.Str == value) set.insert(e);
      }
    }
  }
  segment::DecodedBlock blk;
  for (const ReaderPtr& r : kept) {
    for (size_t b = 0; b < r->NumBlocks(); b++) {
      if (!r->BlockMayContainStr(b, value)) {
        if (skipped != nullptr) (*skipped)++;
        continue;
      }
      RETURN_IF_ERROR(r->Block(b, blk));
      if (!isText(blk.kind)) continue;
      for (size_t i = 0; i < blk.size(); i++) {
        if (blk.Strs[i] == value && !set.contains(asKey(blk.Entities[i]))) set.emplace(blk.Entities[i]);
      }
    }
  }
  std::vector<std::string> out(set.begin(), set.end());
  // The set has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads filters only and decodes no block. Two segments of 4 and 6 blocks, of which 1 and 2 may
// hold the text, give Total 10 and Maybe 3.
Result<StrEqCounts> StoreReads::StrEqPrune(uint32_t table, uint32_t channel, std::string_view value) const {
  const storeImpl& s = self();
  const chanKey k{table, channel};
  readCtx rc(s);
  StrEqCounts out;
  viewPtr view = readAccess::view(s);
  for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
    auto r = rc.openChan(table, channel, part);
    if (!r.has_value()) return r.error();
    if (*r == nullptr) continue;
    const segment::Reader& rd = **r;
    out.Total += int64_t(rd.NumBlocks());
    for (size_t b = 0; b < rd.NumBlocks(); b++) out.Maybe += rd.BlockMayContainStr(b, value);
  }
  ReaderLock pub(readAccess::publish(s));
  for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
    // One match settles Buffered, so the other memtable is not searched after it.
    if (m == nullptr || out.Buffered) continue;
    for (const auto& [e, v] : m->latestByEntity(k)) {
      if (isText(v.Val.Kind) && v.Val.Str == value) {
        out.Buffered = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace vorn::engine
