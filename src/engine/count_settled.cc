// The filtered count of the entities the records settle: only the filter channel's values are
// read, from the memtables and from the blocks the filter's hint does not rule out.
#include <algorithm>
#include <atomic>

#include "engine/count_job.h"

namespace vorn::engine::tablecount {

Result<int64_t> passingSettled(countJob& j, std::vector<settledEnt> settled, size_t workers) {
  if (settled.empty()) return int64_t(0);
  const size_t fc = j.filt[0];
  const chanKey fk{j.table, j.chans[fc]};
  auto passes = [&](std::vector<NullValue>& cells) {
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
  std::vector<char> raced(settled.size(), 0);
  constexpr size_t kEntsPerTask = 256;
  runParallel((inMem.size() + kEntsPerTask - 1) / kEntsPerTask, workers, [&](size_t t) {
    std::vector<NullValue> cells = newCells();
    std::vector<Sample> m;
    int64_t n = 0;
    for (size_t x = t * kEntsPerTask; x < std::min(inMem.size(), (t + 1) * kEntsPerTask); x++) {
      const settledEnt& e = settled[inMem[x]];
      m.clear();
      if (j.frozen != nullptr) (void)j.frozen->collect(fk, e.name, e.lo, e.hi, m);
      (void)j.active->collect(fk, e.name, e.lo, e.hi, m);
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
      settled[kept++] = settled[i];
    }
  }
  settled.resize(kept);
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
      for (const countJob::hinted& h : j.hints) may = may && hintAdmitsBlock(*h.hint, *src.r, b);
      if (may) blocks.emplace_back(&src, b);
    }
  }
  auto findSettled = [&](std::string_view e) -> const settledEnt* {
    auto it = std::lower_bound(settled.begin(), settled.end(), e,
                               [](const settledEnt& x, std::string_view v) { return x.name < v; });
    return it != settled.end() && it->name == e ? &*it : nullptr;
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
      std::shared_ptr<const segment::DecodedBlock> held;
      const segment::DecodedBlock* blk = &own;
      if (src->cache != nullptr) {
        auto got = src->cache->get(src->r, b);
        if (!got.has_value()) {
          j.fail(got.error());
          return;
        }
        held = std::move(*got);
        blk = held.get();
      } else if (Error err = src->r->CompactBlock(b, own); !err.ok()) {
        j.fail(err);
        return;
      }
      blk->ForEachRun([&](std::string_view ent, size_t first, size_t last) {
        const settledEnt* e = findSettled(ent);
        if (e == nullptr) return;
        for (size_t i = first; i < last; i++) {
          if (blk->TS[i] < e->lo || blk->TS[i] > e->hi) continue;
          if (blk->kind == record::KindF64) {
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
  if (Error e = j.firstError(); !e.ok()) return e;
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
