// The greatest integer value a channel holds anywhere: blocks' value ranges from the parts'
// indexes (a block is decoded only when its index has no range), and both memtables. The
// counters seeded from it start above every value stored, also above rows that tombstones hide.
#include <algorithm>

#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

Result<std::optional<int64_t>> StoreReads::MaxInt(uint32_t table, uint32_t channel) const {
  const storeImpl& s = self();
  readCtx rc(s);
  std::optional<int64_t> top;
  auto take = [&top](int64_t v) { top = top.has_value() ? std::max(*top, v) : v; };
  const chanKey k{table, channel};
  viewPtr view = readAccess::view(s);
  {
    ReaderLock pub(readAccess::publish(s));
    for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
      if (m == nullptr) continue;
      for (const auto& [entity, smp] : m->latestByEntity(k)) {
        if (smp.Val.Kind == record::KindI64) take(smp.Val.I64);
      }
    }
  }
  segment::DecodedBlock blk;
  for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
    ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, channel, part));
    if (r == nullptr || r->Meta().Kind != record::KindI64) continue;
    for (size_t b = 0; b < r->NumBlocks(); b++) {
      if (std::optional<I64Range> vr = r->BlockValRange(b); vr.has_value()) {
        take(vr->Hi);
        continue;
      }
      RETURN_IF_ERROR(r->Block(b, blk));
      for (int64_t v : blk.I64) take(v);
    }
  }
  return top;
}

}  // namespace vorn::engine
