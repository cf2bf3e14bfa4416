// Aligned rows of mutable tables: an ordered k-way merge over one cursor per part and channel
// plus one cursor per channel over the memtables' newest values, giving per entity the newest
// value of each requested channel, with entities hidden by their tombstone horizon left out.
// Paging starts after a given entity; a sorted `only` list visits just those entities.
#include <algorithm>

#include "engine/aligned_inputs.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

namespace {

struct alignedCursor {
  size_t slot = 0;  // position of the cursor's channel in the request
  const segment::Reader* reader = nullptr;  // null: a memtable cursor, or finished
  bool isMem = false;
  int64_t block = -1;
  size_t pos = 0;
  segment::DecodedBlock blk;
  const alignedMem* mem = nullptr;
  size_t memPos = 0;

  bool head(std::string_view* e) const {
    if (isMem) {
      if (memPos >= mem->ents.size()) return false;
      *e = mem->ents[memPos];
      return true;
    }
    if (reader == nullptr || block < 0 || pos >= blk.size()) return false;
    *e = blk.Entities[pos];
    return true;
  }

  void sampleInto(Sample& out) const {
    if (isMem) {
      out = mem->byEntity.find(asKey(mem->ents[memPos]))->second;
      return;
    }
    out.TS = blk.TS[pos];
    blk.ValueInto(pos, out.Val);
  }

  // Loads blocks from b on until one holds a row at or after pos; finishes at the end.
  Error load(size_t b) {
    for (; b < reader->NumBlocks(); b++) {
      if (int64_t(b) != block) {
        RETURN_IF_ERROR(reader->Block(b, blk));
        block = int64_t(b);
        pos = 0;
      }
      if (pos < blk.size()) return {};
    }
    reader = nullptr;  // finished; the read context closes the file
    return {};
  }

  Error advance() {
    if (isMem) {
      memPos++;
      return {};
    }
    if (reader == nullptr) return {};
    if (block < 0) return load(0);
    if (++pos < blk.size()) return {};
    return load(size_t(block) + 1);
  }

  Error skipTo(std::string_view target) {
    if (isMem) {
      memPos = size_t(std::lower_bound(mem->ents.begin() + memPos, mem->ents.end(), target) - mem->ents.begin());
      return {};
    }
    if (reader == nullptr) return {};
    if (block >= 0 && pos < blk.size() && blk.Entities[pos] >= target) return {};
    size_t b = reader->SearchBlock(target);
    if (b >= reader->NumBlocks()) {
      reader = nullptr;
      return {};
    }
    if (int64_t(b) != block) {
      RETURN_IF_ERROR(reader->Block(b, blk));
      block = int64_t(b);
      pos = 0;
    }
    pos = size_t(std::lower_bound(blk.Entities.begin() + pos, blk.Entities.end(), target) - blk.Entities.begin());
    if (pos < blk.size()) return {};
    return load(size_t(block) + 1);
  }
};

void mergeMax(absl::flat_hash_map<std::string, int64_t>& into, const absl::flat_hash_map<std::string, int64_t>& m) {
  for (const auto& [e, ts] : m) {
    auto [it, fresh] = into.try_emplace(e, ts);
    if (!fresh && ts > it->second) it->second = ts;
  }
}

}  // namespace

Error gatherAligned(const storeImpl& s, readCtx& rc, uint32_t table, std::span<const uint32_t> channels,
                    alignedInputs& in) {
  viewPtr view = readAccess::view(s);
  for (size_t slot = 0; slot < channels.size(); slot++) {
    chanKey k{table, channels[slot]};
    for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
      ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, k.channel, part));
      if (r != nullptr) in.srcs.push_back(alignedSource{slot, r.get(), nullptr});
    }
    alignedMem& m = in.mems.emplace_back();
    {
      ReaderLock pub(readAccess::publish(s));
      m.byEntity = view->activeMem()->latestByEntity(k);
      if (const memtable* fz = view->frozenRows(table)) {
        for (auto& [e, v] : fz->latestByEntity(k)) {
          auto [it, fresh] = m.byEntity.try_emplace(e, v);
          if (!fresh && v.TS > it->second.TS) it->second = std::move(v);
        }
      }
    }
    if (m.byEntity.empty()) {
      in.mems.pop_back();
      continue;
    }
    m.ents.reserve(m.byEntity.size());
    for (const auto& [e, v] : m.byEntity) m.ents.push_back(e);
    std::sort(m.ents.begin(), m.ents.end());
    in.srcs.push_back(alignedSource{slot, nullptr, &m});
  }
  ReaderLock pub(readAccess::publish(s));
  mergeMax(in.horizon, view->activeMem()->tombLatest(table));
  if (const memtable* fz = view->frozenTombs(table)) mergeMax(in.horizon, fz->tombLatest(table));
  if (const horizonMap* d = view->horizons(table)) mergeMax(in.horizon, *d);
  return {};
}

Error StoreReads::AlignedRowsAfter(uint32_t table, std::span<const uint32_t> channels,
                                   std::span<const std::string> only, std::string_view after, AlignedFn fn) const {
  const storeImpl& s = self();
  readCtx rc(s);
  alignedInputs in;
  RETURN_IF_ERROR(gatherAligned(s, rc, table, channels, in));
  std::vector<std::unique_ptr<alignedCursor>> curs;
  curs.reserve(in.srcs.size());
  for (const alignedSource& src : in.srcs) {
    auto c = std::make_unique<alignedCursor>();
    c->slot = src.slot;
    c->reader = src.reader;
    c->isMem = src.reader == nullptr;
    c->mem = src.mem;
    curs.push_back(std::move(c));
  }
  const absl::flat_hash_map<std::string, int64_t>& horizon = in.horizon;
  for (auto& c : curs) {
    if (!c->isMem) RETURN_IF_ERROR(c->advance());
  }
  if (!after.empty()) {
    for (auto& c : curs) {
      RETURN_IF_ERROR(c->skipTo(after));
      std::string_view h;
      while (c->head(&h) && h == after) RETURN_IF_ERROR(c->advance());
    }
  }

  std::vector<Sample> values(channels.size());
  std::unique_ptr<bool[]> present(new bool[channels.size() + 1]);
  Sample got;
  // Takes the head samples of the cursors at positions `at` standing on the entity (later
  // cursors win equal ts: the memtable over every part, a later part over an earlier one; at
  // ascending) and calls fn. With consume, those cursors move past the entity.
  auto emit = [&](std::string_view entity, std::span<const size_t> at, bool consume) -> Result<bool> {
    std::fill(present.get(), present.get() + channels.size(), false);
    for (Sample& v : values) v = Sample{};
    bool any = false;
    int64_t newest = kMinTS;
    for (size_t i : at) {
      alignedCursor& c = *curs[i];
      std::string_view h;
      while (c.head(&h) && h == entity) {
        c.sampleInto(got);
        if (!present[c.slot] || got.TS >= values[c.slot].TS) {
          values[c.slot] = got;
          present[c.slot] = true;
        }
        newest = any ? std::max(newest, got.TS) : got.TS;
        any = true;
        if (!consume) break;
        RETURN_IF_ERROR(c.advance());
      }
    }
    if (!any) return true;
    if (!horizon.empty()) {
      if (auto hz = horizon.find(asKey(entity)); hz != horizon.end() && hz->second >= newest) return true;
    }
    Error err = fn(entity, values, std::span<const bool>(present.get(), channels.size()));
    if (err.ok()) return true;
    // ErrStopScan itself ends the scan; a wrapped one is an ordinary error. The sentinel has no
    // cause, so ErrStopScan.Is(err) holds only for the sentinel itself.
    if (ErrStopScan.Is(err)) return false;
    return err;
  };

  std::vector<size_t> all(curs.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  if (!only.empty()) {
    for (const std::string& name : only) {
      for (auto& c : curs) RETURN_IF_ERROR(c->skipTo(name));
      ASSIGN_OR_RETURN(bool more, emit(name, all, false));
      if (!more) return {};
    }
    return {};
  }
  // The cursors that have a head, as a min-heap by (head, position): each entity is found with
  // a few comparisons of the cursors standing on it rather than one of every cursor. A head's
  // first eight bytes, as a number that orders as they do, settle most comparisons.
  std::vector<std::string_view> heads(curs.size());
  std::vector<uint64_t> prefix(curs.size());
  auto setHead = [&](size_t i) {
    if (!curs[i]->head(&heads[i])) return false;
    uint64_t p = 0;
    for (size_t j = 0; j < 8; j++) p = p << 8 | (j < heads[i].size() ? uint8_t(heads[i][j]) : 0);
    prefix[i] = p;
    return true;
  };
  auto above = [&heads, &prefix](size_t a, size_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] > prefix[b];
    const int c = heads[a].compare(heads[b]);
    return c != 0 ? c > 0 : a > b;
  };
  std::vector<size_t> heap, taken;
  for (size_t i = 0; i < curs.size(); i++) {
    if (setHead(i)) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), above);
  std::string entity;
  while (!heap.empty()) {
    entity.assign(heads[heap.front()]);  // the cursors' views move on while taking
    taken.clear();
    while (!heap.empty() && heads[heap.front()] == entity) {
      std::pop_heap(heap.begin(), heap.end(), above);
      taken.push_back(heap.back());
      heap.pop_back();
    }
    std::sort(taken.begin(), taken.end());
    ASSIGN_OR_RETURN(bool more, emit(entity, taken, true));
    if (!more) return {};
    for (size_t i : taken) {
      if (!setHead(i)) continue;
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), above);
    }
  }
  return {};
}

}  // namespace vorn::engine
