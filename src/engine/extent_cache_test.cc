// The time-extent cache across reused part ids: a read that computed a part's extent from a
// file that was removed meanwhile (drop, retention) and whose id a new file took must not
// leave the old extent cached, or windowed reads would skip the new file.
#include <chrono>

#include "engine/engine_testing.h"

namespace vorn::engine {
namespace {

constexpr uint32_t kT = 1;
constexpr uint32_t kCh = 1;
const int64_t kPart = packID(0, 0, 0);  // the first level-0 pack of bucket 0, again after a purge

class ExtentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = std::make_shared<testSchema>();
    schema->Set(kT, false, {{kCh, record::KindF64}}, /*retentionDays=*/1);
    Options o;
    o.Dir = dir.path();
    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    st = std::move(*s);
  }
  void TearDown() override {
    if (st) {
      EXPECT_OK(st->Close());
    }
  }

  // Folds rows of entity "e" at the given times into a fresh level-0 pack.
  void writePack(std::initializer_list<int64_t> tss) {
    for (int64_t ts : tss) ASSERT_OK(st->Append(Row(kT, "e", ts, {F64(kCh, double(ts))})));
    ASSERT_OK(st->MergeNow());
    ASSERT_EQ(StoreAccess::parts(*st, kT, kCh), std::vector<int64_t>{kPart});
  }

  std::vector<int64_t> scan(int64_t from, int64_t to) {
    std::vector<int64_t> got;
    Error err = st->ScanChannel(kT, kCh, "e", from, to, [&](const Sample& x) -> Error {
      got.push_back(x.TS);
      return {};
    });
    EXPECT_OK(err);
    return got;
  }

  TempDir dir;
  std::shared_ptr<testSchema> schema;
  std::unique_ptr<Store> st;
};

// Each way the old pack goes, followed by a fold that writes a new pack under the same id.
struct purgeCase {
  const char* name;
  std::function<void(Store&)> purge;
};

// Each read that fills the cache, given the store and the purge to run inside its window.
struct readCase {
  const char* name;
  std::function<void(Store&, const std::function<void()>&)> read;
};

TEST_F(ExtentCacheTest, PurgeDuringExtentFillKeepsNoStaleExtent) {
  const std::vector<purgeCase> purges = {
      {"DropTable", [](Store& s) { ASSERT_OK(s.DropTable(kT)); }},
      {"DropChannel", [](Store& s) { ASSERT_OK(s.DropChannel(kT, kCh)); }},
      {"DropExpired", [](Store& s) { s.DropExpired(std::chrono::system_clock::now()); }},
  };
  // The purge runs between the read's computing the old file's extent and storing it.
  auto hooked = [](Store& s, const std::function<void()>& purge, const std::function<void()>& read) {
    bool fired = false;
    StoreAccess::setBeforeExtentPut(s, [&] {
      if (fired) return;
      fired = true;
      purge();
    });
    read();
    StoreAccess::setBeforeExtentPut(s, nullptr);
    EXPECT_TRUE(fired);
  };
  const std::vector<readCase> reads = {
      {"TSExtent",
       [&](Store& s, const std::function<void()>& purge) {
         auto sess = s.NewReadSession();
         hooked(s, purge, [&] { EXPECT_EQ(sess->TSExtent(kT, kMinTS, kMaxTS), (TSInterval{1000, 2000})); });
         sess->Close();
       }},
      {"ScanChannel",
       [&](Store& s, const std::function<void()>& purge) {
         hooked(s, purge, [&] {
           Error err = s.ScanChannel(kT, kCh, "e", kMinTS, kMaxTS, [](const Sample&) -> Error { return {}; });
           EXPECT_OK(err);
         });
       }},
      // A session keeps the files it opened: its later call computes from the old pack.
      {"SessionOpenedBefore",
       [&](Store& s, const std::function<void()>& purge) {
         auto sess = s.NewReadSession();
         EXPECT_TRUE(sess->TSExtent(kT, kMinTS, kMaxTS).has_value());
         purge();
         EXPECT_TRUE(sess->TSExtent(kT, kMinTS, kMaxTS).has_value());
         sess->Close();
       }},
  };
  for (const purgeCase& pc : purges) {
    for (const readCase& rc : reads) {
      SCOPED_TRACE(std::string(pc.name) + " during " + rc.name);
      ASSERT_NO_FATAL_FAILURE(writePack({1000, 2000}));
      rc.read(*st, [&] {
        pc.purge(*st);
        writePack({50000, 60000});  // same bucket, same id, a disjoint extent
      });
      tsMetaEnt e;
      if (StoreAccess::tsMetaGet(*st, kT, kPart, kCh, &e)) {
        EXPECT_FALSE(e.dead);
        EXPECT_EQ(e.min, 50000);
        EXPECT_EQ(e.max, 60000);
      }
      EXPECT_EQ(scan(40000, 70000), (std::vector<int64_t>{50000, 60000}));
      EXPECT_EQ(st->NewReadSession()->TSExtent(kT, kMinTS, kMaxTS), (TSInterval{50000, 60000}));
      ASSERT_OK(st->DropTable(kT));  // the next case starts empty
    }
  }
}

// A purge with no read in flight leaves later fills alone.
TEST_F(ExtentCacheTest, FillAfterPurgeIsStored) {
  ASSERT_NO_FATAL_FAILURE(writePack({1000, 2000}));
  ASSERT_OK(st->DropTable(kT));
  ASSERT_NO_FATAL_FAILURE(writePack({50000, 60000}));
  EXPECT_EQ(st->NewReadSession()->TSExtent(kT, kMinTS, kMaxTS), (TSInterval{50000, 60000}));
  tsMetaEnt e;
  ASSERT_TRUE(StoreAccess::tsMetaGet(*st, kT, kPart, kCh, &e));
  EXPECT_EQ(e.min, 50000);
  EXPECT_EQ(e.max, 60000);
}

}  // namespace
}  // namespace vorn::engine
