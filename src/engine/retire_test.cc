// Deferred deletion: files that leave the registry (drops, retention) stay on disk while a
// reader holds a view that lists them, their ids are not formed again meanwhile, and they go
// once the last such view is released.
#include <chrono>
#include <future>
#include <thread>

#include "engine/test_util.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kT = 1;
const int64_t kPart = packID(0, 0, 0);

class RetireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = std::make_shared<testSchema>();
    schema->Set(kT, false, {{1, record::KindF64}}, /*retentionDays=*/1);
    Options o;
    o.Dir = dir.path();
    auto s = Store::Open(o, schema);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st = std::move(*s);
  }
  void TearDown() override {
    if (st) {
      EXPECT_TRUE(st->Close().ok());
    }
  }
  std::string part(int64_t id) { return fmt::format("{}/data/t{}/p{}", dir.path(), kT, id); }

  TempDir dir;
  std::shared_ptr<testSchema> schema;
  std::unique_ptr<Store> st;
};

struct dropCase {
  const char* name;
  std::function<void(Store&)> drop;
};

// A reader has taken its view and is about to open the pack when the pack leaves the registry:
// it still reads the pack's rows, the directory outlives the read, a fold meanwhile does not
// take the retired id, and the directory goes when the reader lets its view go.
TEST_F(RetireTest, ReaderHoldingAnOldViewStillReadsTheRetiredPack) {
  const std::vector<dropCase> cases = {
      {"DropTable", [](Store& s) { ASSERT_TRUE(s.DropTable(kT).ok()); }},
      {"DropChannel", [](Store& s) { ASSERT_TRUE(s.DropChannel(kT, 1).ok()); }},
      {"DropExpired",
       [](Store& s) {
         s.DropExpired(std::chrono::system_clock::time_point(std::chrono::milliseconds(BucketWidthMs + kDayMs)));
       }},
  };
  for (const dropCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int e = 0; e < 5; e++) ASSERT_TRUE(st->Append(Row(kT, vorn::testing::EntityName(e), 1000 + e, {F64(1, e)})).ok());
    ASSERT_TRUE(st->MergeNow().ok());
    ASSERT_EQ(StoreAccess::parts(*st, kT, 1), std::vector<int64_t>{kPart});

    std::promise<void> arrived, go;
    std::shared_future<void> goF = go.get_future().share();
    bool first = true;
    StoreAccess::setBeforeFileWork(*st, [&] {
      if (!first) return;
      first = false;
      arrived.set_value();
      goF.wait();
    });
    Result<absl::flat_hash_map<std::string, Sample>> got;
    std::thread reader([&] { got = st->LatestByEntity(kT, 1); });
    arrived.get_future().wait();

    c.drop(*st);
    EXPECT_TRUE(StoreAccess::parts(*st, kT, 1).empty());
    EXPECT_TRUE(fs::exists(part(kPart) + "/pack.seg")) << "deleted under a reader's view";
    EXPECT_EQ(StoreAccess::reserved(*st, kT), std::vector<int64_t>{kPart});
    // A late row of the same bucket folds into a new pack beside the retired one.
    ASSERT_TRUE(st->Append(Row(kT, "late", 2000, {F64(1, 9)})).ok());
    ASSERT_TRUE(st->MergeNow().ok());
    const int64_t next = packID(0, 0, 1);
    ASSERT_EQ(StoreAccess::parts(*st, kT, 1), std::vector<int64_t>{next});

    go.set_value();
    reader.join();
    StoreAccess::setBeforeFileWork(*st, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), 5u) << "the read lost rows its view listed";

    EXPECT_FALSE(fs::exists(part(kPart))) << "kept after the last view went";
    EXPECT_TRUE(StoreAccess::reserved(*st, kT).empty());
    EXPECT_TRUE(fs::exists(part(next) + "/pack.seg"));
    auto after = st->LatestByEntity(kT, 1);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 1u);
    EXPECT_TRUE(after->contains("late"));
    ASSERT_TRUE(st->DropTable(kT).ok());  // the next case starts empty
    EXPECT_FALSE(fs::exists(dir.path() + "/data/t1"));
  }
}

// A view taken before a drop keeps the files of every part it lists, also across many later
// publications, and releasing it after them deletes the files.
TEST_F(RetireTest, OldViewKeepsFilesAcrossLaterViews) {
  ASSERT_TRUE(st->Append(Row(kT, "a", 1000, {F64(1, 1)})).ok());
  ASSERT_TRUE(st->MergeNow().ok());
  viewPtr old = StoreAccess::view(*st);
  ASSERT_TRUE(st->DropTable(kT).ok());
  for (int i = 0; i < 2000; i++) {
    ASSERT_TRUE(st->Append(Row(kT, "b", 10 * kDayMs * 40 + i, {F64(1, i)})).ok());
    if (i % 100 == 0) {
      ASSERT_TRUE(st->MergeNow().ok());
    }
    if (i % 4 == 0) {
      ASSERT_TRUE(st->ForgetDeleted(kT).ok());  // a publication each time
    }
  }
  EXPECT_TRUE(fs::exists(part(kPart) + "/pack.seg"));
  old.reset();
  EXPECT_FALSE(fs::exists(part(kPart)));
  EXPECT_TRUE(StoreAccess::reserved(*st, kT).empty());
}

}  // namespace
}  // namespace vorn::engine
