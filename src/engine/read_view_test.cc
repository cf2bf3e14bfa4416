// The versioned read state: no read holds the store's lock while it opens, maps or decodes a
// file (a slow read would otherwise stall every rotation and, behind it, every append), and a
// read racing rotations and folds sees every row exactly once.
#include <atomic>
#include <thread>

#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kTS = 1, kMut = 2;

std::shared_ptr<schemaSource> makeSchema() {
  auto s = std::make_shared<schemaSource>();
  for (uint32_t id : {kTS, kMut}) {
    TableDef td;
    td.ID = id;
    td.Mutable = id == kMut;
    td.Channels = {{1, chanDef(1)}, {2, chanDef(2, FillHold)}};
    s->Put(td);
  }
  return s;
}

std::vector<packRow> rows(int entities, int perEntity, int64_t ts0) {
  std::vector<packRow> out;
  for (int e = 0; e < entities; e++)
    for (int i = 0; i < perEntity; i++) out.push_back({fmt::format("e{:03d}", e), ts0 + i, Value::OfF64(e + i)});
  return out;
}

TEST(ReadView, FileWorkRunsWithoutTheStoreLock) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    sourcedStore st(makeSchema());
    writePack(st.dir(), kTS, packID(0, 0, 0), {{1, rows(20, 5, 100)}, {2, rows(20, 5, 100)}}, compressed, 16);
    writePack(st.dir(), kMut, 0, {{1, rows(20, 1, 10)}, {2, rows(20, 1, 10)}}, compressed, 16);
    st.open();
    st.freeze({Row(kTS, "e001", 200, {{1, Value::OfF64(1)}}), Row(kMut, "e001", 20, {{1, Value::OfF64(1)}})});
    st.activeRows({Row(kTS, "e002", 300, {{1, Value::OfF64(2)}})});
    int calls = 0, locked = 0;
    Store& s = *st;
    StoreAccess::setBeforeFileWork(s, [&] {
      calls++;
      if (StoreAccess::mu(s).try_lock()) {
        StoreAccess::mu(s).unlock();
      } else {
        locked++;  // this thread (or another) holds the store lock across file work
      }
    });
    const uint32_t chans[] = {1, 2};
    struct readCase {
      const char* name;
      std::function<bool()> run;
    };
    std::vector<readCase> reads = {
        // First: the extents it computes are cached for the later reads.
        {"TSExtent", [&] { return s.NewReadSession()->TSExtent(kTS, kMinTS, kMaxTS).has_value(); }},
        {"Latest", [&] { return s.Latest(kTS, 1, "e003", kMaxTS).has_value(); }},
        {"LatestByEntity", [&] { return s.LatestByEntity(kMut, 1).has_value(); }},
        {"EntitiesInRange", [&] { return s.EntitiesInRange(kTS, 101, 102).has_value(); }},
        {"Entities", [&] { return s.Entities(kMut).has_value(); }},
        {"ScanChannel",
         [&] { return s.ScanChannel(kTS, 1, "e004", kMinTS, kMaxTS, [](const Sample&) { return Error(); }).ok(); }},
        {"SweepEach",
         [&] {
           return s.NewReadSession()
               ->SweepEach(kTS, chans, "e005", 50, kMaxTS, {}, [](int64_t, int, int, auto) { return true; })
               .ok();
         }},
        {"AlignedRows",
         [&] { return s.AlignedRows(kMut, chans, {}, [](auto, auto, auto) { return Error(); }).ok(); }},
    };
    for (const readCase& r : reads) {
      int before = calls;
      locked = 0;
      EXPECT_TRUE(r.run()) << r.name;
      EXPECT_GT(calls, before) << r.name << " opened no file";
      EXPECT_EQ(locked, 0) << r.name << " held the store lock while it worked on files";
    }
    StoreAccess::setBeforeFileWork(s, nullptr);
  }
}

// Readers count one entity's values while the writer rotates and folds generation after
// generation: every count is exact, so no view ever shows a row in both the frozen memtable and
// its new pack, or in neither.
TEST(ReadView, ReadsRacingFoldsSeeEveryRowOnce) {
  sourcedStore st(makeSchema());
  st.open();
  Store& s = *st;
  constexpr int kRounds = 40, kPer = 25;
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int floor = written.load();
        int n = 0;
        Error err = s.ScanChannel(kTS, 1, "x", kMinTS, kMaxTS, [&](const Sample&) {
          n++;
          return Error();
        });
        int ceil = written.load() + kPer;  // a batch being appended may show already
        if (!err.ok() || n < floor || n > ceil || n % kPer != 0) {
          bad++;
          ADD_FAILURE() << "scan saw " << n << " rows, written " << floor << " to " << ceil << " " << err.message();
        }
        auto latest = s.LatestByEntity(kTS, 1);
        if (!latest.has_value() || (floor > 0 && !latest->contains("x"))) {
          bad++;
          ADD_FAILURE() << "latest lost the entity";
        }
      }
    });
  }
  for (int r = 0; r < kRounds; r++) {
    std::vector<record::RowDelta> batch;
    for (int i = 0; i < kPer; i++) batch.push_back(Row(kTS, "x", r * kPer + i, {{1, Value::OfF64(i)}}));
    ASSERT_OK(s.AppendBatch(batch));
    written += kPer;
    ASSERT_OK(s.MergeNow());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  int n = 0;
  ASSERT_OK(s.ScanChannel(kTS, 1, "x", kMinTS, kMaxTS, [&](const Sample&) {
                 n++;
                 return Error();
               }));
  EXPECT_EQ(n, kRounds * kPer);
}

}  // namespace
}  // namespace vorn::engine::readtest
