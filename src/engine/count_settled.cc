// The filtered count of the entities the records settle: only the filter channel's values are
// read, from the memtables and from the blocks the filter's hint does not rule out; a block
// whose values all surely pass, holding settled entities alone, counts its rows undecoded.
#include <algorithm>
#include <atomic>

#include "engine/count_job.h"

namespace vorn::engine::tablecount {
namespace {

// The value key of a filter cell as pruning hints name it; none for other kinds.
std::optional<int64_t> keyOf(const record::Value& v) {
  // Floats are turned into their order key, so one integer comparison serves both numeric kinds.
  // Text has no key, so it is left to the hints and the full test.
  if (v.Kind == record::KindF64) return segment::F64OrderKey(v.F64);
  if (v.Kind == record::KindI64) return v.I64;
  return std::nullopt;
}

}  // namespace

// Settled must arrive ascending by name, since it is searched by bisection and its ends bound the
// block scan. The names in others are not counted here: they only stop a block from being counted
// whole, and a name in neither list would go unnoticed there.
Result<int64_t> passingSettled(countJob& j, std::vector<settledEnt> settled, std::vector<std::string_view> others,
                               size_t workers) {
  if (settled.empty()) return int64_t(0);
  const size_t fc = j.filt[0];
  const chanKey fk{j.table, j.chans[fc]};
  const std::span<const I64Range> pass = j.pass;
  auto passes = [&](std::vector<NullValue>& cells) {
    // Cheapest proof first: a key inside a pass range settles the cell, then a hint may reject it,
    // and only what remains runs the full test.
    if (!pass.empty()) {
      if (std::optional<int64_t> k = keyOf(cells[fc].Val); k && keyWithin(pass, *k)) return true;
    }
    for (const countJob::hinted& h : j.hints) {
      if (!hintAdmits(*h.hint, cells[fc].Val)) return false;
    }
    return (*j.test)(cells);
  };
  auto newCells = [&] {
    std::vector<NullValue> cells(j.chans.size());
    for (NullValue& c : cells) c.Valid = false;
    cells[fc].Valid = true;
    return cells;
  };
  std::atomic<int64_t> total{0};
  // The memtables' values first. An entity whose memtable rows changed since its record was
  // made (rows written or folded meanwhile) is counted from its timestamps instead.
  std::vector<size_t> inMem;
  for (size_t i = 0; i < settled.size(); i++) {
    if (settled[i].memRows > 0) inMem.push_back(i);
  }
  // One char per entity, not vector<bool>, whose packed bits would make tasks writing neighbouring
  // entries race.
  std::vector<char> raced(settled.size(), 0);
  constexpr size_t kEntsPerTask = 256;
  // The division rounds up: 600 entities make 3 tasks, the last taking 512 to 599.
  runParallel((inMem.size() + kEntsPerTask - 1) / kEntsPerTask, workers, [&](size_t t) {
    std::vector<NullValue> cells = newCells();
    std::vector<Sample> m;
    int64_t n = 0;
    for (size_t x = t * kEntsPerTask; x < std::min(inMem.size(), (t + 1) * kEntsPerTask); x++) {
      const settledEnt& e = settled[inMem[x]];
      m.clear();
      if (j.frozen != nullptr) (void)j.frozen->collect(fk, e.name, e.lo, e.hi, m);
      (void)j.active->collect(fk, e.name, e.lo, e.hi, m);
      // Both memtables' samples are in m, so its size is compared with the record's total. A
      // mismatch leaves before any value is added, so the later recount starts from nothing.
      if (int64_t(m.size()) != e.memRows) {
        raced[inMem[x]] = 1;
        continue;
      }
      for (const Sample& s : m) {
        assignValue(cells[fc].Val, s.Val);
        n += passes(cells);
      }
    }
    total.fetch_add(n, std::memory_order_relaxed);
  });
  std::vector<std::string_view> again;
  size_t kept = 0;
  for (size_t i = 0; i < settled.size(); i++) {
    if (raced[i]) {
      again.push_back(settled[i].name);
    } else {
      // Compacting in place keeps the name order the searches need. Raced entities leave before
      // any block is read, so their part rows are not counted twice.
      settled[kept++] = settled[i];
    }
  }
  settled.resize(kept);
  // As members of others, raced names keep their blocks off the undecoded path; the sort restores
  // the order that path searches by.
  others.insert(others.end(), again.begin(), again.end());
  std::sort(others.begin(), others.end());
  // The parts' blocks of the filter channel.
  std::vector<std::pair<const countSrc*, size_t>> blocks;
  for (const countSrc& src : j.srcs) {
    if (src.ch != fc || settled.empty()) continue;
    for (size_t b = 0; b < src.r->NumBlocks(); b++) {
      const segment::BlockSpan sp = src.r->Span(b);
      if (sp.MaxTS < j.from || sp.MinTS > j.to || sp.LastEntity < settled.front().name ||
          sp.FirstEntity > settled.back().name) {
        continue;
      }
      bool may = true;
      // One refusing hint is enough to skip the block, just as one refusing hint fails a cell in
      // passes.
      for (const countJob::hinted& h : j.hints) may = may && hintAdmitsBlock(*h.hint, *src.r, b);
      if (may) blocks.emplace_back(&src, b);
    }
  }
  auto findSettled = [&](std::string_view e) -> const settledEnt* {
    auto it = std::lower_bound(settled.begin(), settled.end(), e,
                               [](const settledEnt& x, std::string_view v) { return x.name < v; });
    return it != settled.end() && it->name == e ? &*it : nullptr;
  };
  // Whether every row of block b passes: its values all surely pass, and every entity it may
  // hold is settled over all of the block's time.
  auto passesWhole = [&](const segment::Reader& r, size_t b) {
    if (pass.empty()) return false;
    const std::optional<I64Range> vr = r.BlockValRange(b);
    if (!vr.has_value()) return false;
    bool within = false;
    // A single range must cover the block's values: with ranges 0 to 10 and 11 to 20, a block
    // spanning 5 to 15 is still decoded.
    for (const I64Range& p : pass) within = within || (p.Lo <= vr->Lo && vr->Hi <= p.Hi);
    if (!within) return false;
    const segment::BlockSpan sp = r.Span(b);
    // Finds the first unsettled name not before the block's first. For a block from b to f, others
    // a and g let it through, while a and d do not.
    auto o = std::lower_bound(others.begin(), others.end(), sp.FirstEntity);
    if (o != others.end() && *o <= sp.LastEntity) return false;
    auto it = std::lower_bound(settled.begin(), settled.end(), sp.FirstEntity,
                               [](const settledEnt& x, std::string_view v) { return x.name < v; });
    for (; it != settled.end() && it->name <= sp.LastEntity; ++it) {
      // A block spanning times 100 to 200 is refused if an entity counts only from 150, as its
      // earlier rows would be included.
      if (it->lo > sp.MinTS || it->hi < sp.MaxTS) return false;
    }
    return true;
  };
  constexpr size_t kBlocksPerTask = 8;
  runParallel((blocks.size() + kBlocksPerTask - 1) / kBlocksPerTask, workers, [&](size_t t) {
    if (j.stop.load(std::memory_order_relaxed)) return;
    if (*j.canceled && (*j.canceled)()) {
      j.fail(ErrReadCanceled);
      return;
    }
    std::vector<NullValue> cells = newCells();
    record::Value& v = cells[fc].Val;
    segment::DecodedBlock own;
    int64_t n = 0;
    for (size_t bi = t * kBlocksPerTask; bi < std::min(blocks.size(), (t + 1) * kBlocksPerTask); bi++) {
      const auto [src, b] = blocks[bi];
      if (passesWhole(*src->r, b)) {
        n += src->r->BlockRows(b);
        continue;
      }
      std::shared_ptr<const segment::DecodedBlock> held;
      const segment::DecodedBlock* blk = &own;
      if (src->cache != nullptr) {
        auto got = src->cache->get(src->r, b);
        if (!got.has_value()) {
          j.fail(got.error());
          return;
        }
        // Held keeps the cached block alive while blk points into it; without a cache, own is
        // reused for each block of the task.
        held = std::move(*got);
        blk = held.get();
      } else if (Error err = src->r->CompactBlock(b, own); !err.ok()) {
        j.fail(err);
        return;
      }
      const bool f64 = blk->kind == record::KindF64;
      blk->ForEachRun([&](std::string_view ent, size_t first, size_t last) {
        const settledEnt* e = findSettled(ent);
        if (e == nullptr) return;
        // Comparing just the run's two ends relies on timestamps ascending within an entity's run;
        // when both are inside, the check per row is skipped.
        const bool whole = e->lo <= blk->TS[first] && blk->TS[last - 1] <= e->hi;
        for (size_t i = first; i < last; i++) {
          if (!whole && (blk->TS[i] < e->lo || blk->TS[i] > e->hi)) continue;
          if (f64) {
            // A float in a pass range is counted without filling the cell. Others are written out
            // for passes, with the unused fields reset because the cell is reused across rows and
            // blocks.
            if (!pass.empty() && keyWithin(pass, segment::F64OrderKey(blk->F64[i]))) {
              n++;
              continue;
            }
            v.Kind = record::KindF64;
            v.F64 = blk->F64[i];
            v.I64 = 0;
            v.Str.clear();
          } else {
            blk->ValueInto(i, v);
          }
          n += passes(cells);
        }
      });
    }
    total.fetch_add(n, std::memory_order_relaxed);
  });
  // A failed task returns without adding its sum, so the total is partial and the error must be
  // returned before it is used.
  if (Error e = j.firstError(); !e.ok()) return e;
  // Raced entities have added nothing to the total so far, so each is now counted in full, exactly
  // once.
  if (!again.empty()) {
    sweptEntities.fetch_add(int64_t(again.size()), std::memory_order_relaxed);
    rangeCounter rcn(j);
    for (std::string_view e : again) {
      ASSIGN_OR_RETURN(int64_t n, rcn.count(e, justAfter(e)));
      total.fetch_add(n, std::memory_order_relaxed);
    }
  }
  return total.load();
}

}  // namespace vorn::engine::tablecount
