// A warm block decode allocates nothing, whatever the number of rows: global allocations are
// counted around Block calls into a reused DecodedBlock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "segment/segment.h"
#include "testing/store/store.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vorn::segment {
namespace {

using namespace vorn::testing;

TEST(BlockDecode, WarmDecodeDoesNotAllocate) {
  for (Kind kind : {record::KindF64, record::KindI64, record::KindString}) {
    // Long entity names: copies would not fit a string's inline buffer.
    std::vector<Row> rows = MakeRows(kind, 3, 6000);
    for (Row& r : rows) r.Entity = "a-long-entity-name-that-needs-the-heap/" + r.Entity;
    std::string img = SegmentImage(Meta{1, 1, kind}, rows, 0);
    auto r = Reader::FromView(img);
    ASSERT_OK(r);
    ASSERT_EQ((*r)->NumBlocks(), 3u);
    DecodedBlock blk;
    for (size_t b = 0; b < (*r)->NumBlocks(); b++) ASSERT_OK((*r)->Block(b, blk));  // warm
    long before = allocations.load();
    for (size_t b = 0; b < (*r)->NumBlocks(); b++) ASSERT_OK((*r)->Block(b, blk));
    EXPECT_EQ(allocations.load() - before, 0) << int(kind);
    EXPECT_EQ(blk.Entities[0], rows[2 * 8192].Entity);
  }
}

}  // namespace
}  // namespace vorn::segment
