// The k-way merge of runs into one: equal keys leave the heap newest run first, so each key's
// newest entry decides and older entries of it are dropped. A tombstone survives a merge of
// some runs (it still hides the key in older runs outside the merge) and disappears, with
// what it hides, in a merge of all runs of an index.
#include <algorithm>
#include <memory>

#include "uniqidx/run_internal.h"

namespace vorn::uniqidx {

namespace {

struct heapItem {
  blockCursor* cur;
  size_t rank;  // position in the input list; 0 is the newest run
};

// std heap functions build a max-heap: "greater" puts the smallest key, then the newest run,
// on top.
bool after(const heapItem& a, const heapItem& b) {
  std::string_view ka = a.cur->current().first, kb = b.cur->current().first;
  if (ka != kb) return ka > kb;
  return a.rank > b.rank;
}

}  // namespace

Result<Meta> MergeRuns(const std::string& path, std::span<const Run* const> runs, bool base) {
  if (runs.empty()) return ErrNothingToMerge;
  std::vector<uint64_t> inputs;
  std::vector<std::unique_ptr<blockCursor>> cursors;
  std::vector<heapItem> heap;
  int64_t watermark = 0;
  uint64_t expected = 0;
  for (size_t i = 0; i < runs.size(); i++) {
    const Run* r = runs[i];
    inputs.push_back(r->seq());
    if (i == 0 || r->meta().Watermark > watermark) watermark = r->meta().Watermark;
    expected += r->meta().Entries;
    cursors.push_back(std::make_unique<blockCursor>(r));
    ASSIGN_OR_RETURN(bool any, cursors.back()->load());
    if (any) heap.push_back(heapItem{cursors.back().get(), i});
  }
  std::make_heap(heap.begin(), heap.end(), after);

  return detail::writeRun(path, expected, watermark, inputs, [&](detail::AddFn add) -> Error {
    std::string last;
    bool haveLast = false;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), after);
      heapItem top = heap.back();
      // The entry's views live in the cursor's block: decide before advancing it.
      const auto [key, entity] = top.cur->current();
      bool skip = haveLast && key == last;
      if (!skip) {
        last.assign(key);
        haveLast = true;
        if (!(base && entity.empty())) RETURN_IF_ERROR(add(key, entity));
      }
      ASSIGN_OR_RETURN(bool more, top.cur->advance());
      if (more) {
        std::push_heap(heap.begin(), heap.end(), after);
      } else {
        heap.pop_back();
      }
    }
    return Error();
  });
}

}  // namespace vorn::uniqidx
