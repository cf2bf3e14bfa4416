// Deferred deletion: files that leave the registry (drops, retention) stay on disk while a
// reader holds a view that lists them, their ids are not formed again meanwhile, and they go
// once the last such view is released; a crash (a forked child killed) before then finishes
// the deletion at the next open, and the record of it removes only the files it names.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "engine/engine_testing.h"
#include "fsutil/fsutil.h"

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
    ASSERT_OK(s);
    st = std::move(*s);
  }
  void TearDown() override {
    if (st) {
      EXPECT_OK(st->Close());
    }
  }
  std::string part(int64_t id) { return fmt::format("{}/data/t{}/p{}", dir.path(), kT, id); }

  TempDir dir;
  std::shared_ptr<testSchema> schema;
  std::unique_ptr<Store> st;
};

// Holds the first read that reaches its file work there until release().
class fileWorkPause {
 public:
  explicit fileWorkPause(Store& s) : goF_(go_.get_future().share()) {
    StoreAccess::setBeforeFileWork(s, [this] {
      if (!first_) return;
      first_ = false;
      arrived_.set_value();
      goF_.wait();
    });
  }
  void waitArrived() { arrived_.get_future().wait(); }
  void release() { go_.set_value(); }

 private:
  std::promise<void> arrived_, go_;
  std::shared_future<void> goF_;
  bool first_ = true;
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
      {"DropTable", [](Store& s) { ASSERT_OK(s.DropTable(kT)); }},
      {"DropChannel", [](Store& s) { ASSERT_OK(s.DropChannel(kT, 1)); }},
      {"DropExpired",
       [](Store& s) {
         s.DropExpired(std::chrono::system_clock::time_point(std::chrono::milliseconds(BucketWidthMs + kDayMs)));
       }},
  };
  for (const dropCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int e = 0; e < 5; e++) ASSERT_OK(st->Append(Row(kT, vorn::testing::EntityName(e), 1000 + e, {F64(1, e)})));
    ASSERT_OK(st->MergeNow());
    ASSERT_EQ(StoreAccess::parts(*st, kT, 1), std::vector<int64_t>{kPart});

    fileWorkPause pause(*st);
    Result<absl::flat_hash_map<std::string, Sample>> got;
    std::thread reader([&] { got = st->LatestByEntity(kT, 1); });
    pause.waitArrived();

    c.drop(*st);
    EXPECT_TRUE(StoreAccess::parts(*st, kT, 1).empty());
    EXPECT_TRUE(fs::exists(part(kPart) + "/pack.seg")) << "deleted under a reader's view";
    EXPECT_EQ(StoreAccess::reserved(*st, kT), std::vector<int64_t>{kPart});
    // A late row of the same bucket folds into a new pack beside the retired one.
    ASSERT_OK(st->Append(Row(kT, "late", 2000, {F64(1, 9)})));
    ASSERT_OK(st->MergeNow());
    const int64_t next = packID(0, 0, 1);
    ASSERT_EQ(StoreAccess::parts(*st, kT, 1), std::vector<int64_t>{next});

    pause.release();
    reader.join();
    StoreAccess::setBeforeFileWork(*st, nullptr);
    ASSERT_OK(got);
    EXPECT_EQ(got->size(), 5u) << "the read lost rows its view listed";

    EXPECT_FALSE(fs::exists(part(kPart))) << "kept after the last view went";
    EXPECT_TRUE(StoreAccess::reserved(*st, kT).empty());
    EXPECT_TRUE(fs::exists(part(next) + "/pack.seg"));
    auto after = st->LatestByEntity(kT, 1);
    ASSERT_OK(after);
    EXPECT_EQ(after->size(), 1u);
    EXPECT_TRUE(after->contains("late"));
    ASSERT_OK(st->DropTable(kT));  // the next case starts empty
    EXPECT_FALSE(fs::exists(dir.path() + "/data/t1"));
  }
}

// A reader still holds a view of a store that is closed meanwhile (a migration, a dropped or
// closed database): the store opened again on the directory finishes the deletion itself and
// forms the retired id anew, and the old view let go later must not delete the new part.
TEST_F(RetireTest, ViewReleasedAfterCloseLeavesTheReopenedStoresParts) {
  for (int e = 0; e < 5; e++) ASSERT_OK(st->Append(Row(kT, vorn::testing::EntityName(e), 1000 + e, {F64(1, e)})));
  ASSERT_OK(st->MergeNow());
  ASSERT_EQ(StoreAccess::parts(*st, kT, 1), std::vector<int64_t>{kPart});

  fileWorkPause pause(*st);
  std::thread reader([&] { (void)st->LatestByEntity(kT, 1); });
  pause.waitArrived();

  ASSERT_OK(st->DropTable(kT));
  ASSERT_OK(st->Close());
  std::unique_ptr<Store> closed = std::move(st);

  Options o;
  o.Dir = dir.path();
  auto reopened = Store::Open(o, schema);
  ASSERT_OK(reopened);
  st = std::move(*reopened);
  for (int e = 0; e < 3; e++) ASSERT_OK(st->Append(Row(kT, "new" + std::to_string(e), 5000 + e, {F64(1, e)})));
  ASSERT_OK(st->MergeNow());
  ASSERT_EQ(StoreAccess::parts(*st, kT, 1), std::vector<int64_t>{kPart}) << "the reopened store formed another id";

  pause.release();
  reader.join();
  closed.reset();

  EXPECT_TRUE(fs::exists(part(kPart) + "/pack.seg")) << "the old view deleted the reopened store's part";
  auto after = st->LatestByEntity(kT, 1);
  ASSERT_OK(after);
  EXPECT_EQ(after->size(), 3u);
}

// A view taken before a drop keeps the files of every part it lists, also across many later
// publications, and releasing it after them deletes the files.
TEST_F(RetireTest, OldViewKeepsFilesAcrossLaterViews) {
  ASSERT_OK(st->Append(Row(kT, "a", 1000, {F64(1, 1)})));
  ASSERT_OK(st->MergeNow());
  viewPtr old = StoreAccess::view(*st);
  ASSERT_OK(st->DropTable(kT));
  for (int i = 0; i < 2000; i++) {
    ASSERT_OK(st->Append(Row(kT, "b", 10 * kDayMs * 40 + i, {F64(1, i)})));
    if (i % 100 == 0) {
      ASSERT_OK(st->MergeNow());
    }
    if (i % 4 == 0) {
      ASSERT_OK(st->ForgetDeleted(kT));  // a publication each time
    }
  }
  EXPECT_TRUE(fs::exists(part(kPart) + "/pack.seg"));
  old.reset();
  EXPECT_FALSE(fs::exists(part(kPart)));
  EXPECT_TRUE(StoreAccess::reserved(*st, kT).empty());
}

std::vector<storedRow> sortedRows(std::vector<storedRow> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> retireRecords(const std::string& tableDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tableDir, ec)) {
    if (e.path().filename().native().starts_with("retire-")) out.push_back(e.path().filename().native());
  }
  return out;
}

// A drop, truncation, dropped column or expired bucket whose parts an old view still holds
// when the process is killed: the reopened store has none of their rows (and no record left),
// and keeps what was written after the drop.
TEST(RetireCrash, DeletionHeldByAViewIsFinishedAfterAKill) {
  const int64_t kLate = 5 * BucketWidthMs;
  struct crashCase {
    const char* name;
    std::function<void(Store&)> drop;  // in the child, while a view taken before is held
    std::function<bool(const storedRow&)> kept;
    std::vector<storedRow> added;  // rows the child writes after the drop
  };
  const std::vector<crashCase> cases = {
      {"DROP TABLE",
       [](Store& s) {
         ASSERT_OK(s.DropTable(kT));
         ASSERT_OK(s.PurgeWAL());
         ASSERT_OK(s.ForgetDeleted(kT));
       },
       [](const storedRow&) { return false; }, {}},
      {"TRUNCATE, then new rows",
       [](Store& s) {
         ASSERT_OK(s.DropTable(kT));
         ASSERT_OK(s.PurgeWAL());
         ASSERT_OK(s.ForgetDeleted(kT));
         ASSERT_OK(s.Append(Row(kT, "new", 3000, {F64(1, 3)})));
         ASSERT_OK(s.MergeNow());
       },
       [](const storedRow&) { return false; }, {storedRow{1, "new", 3000, record::Value::OfF64(3)}}},
      {"DROP COLUMN",
       [](Store& s) {
         ASSERT_OK(s.DropChannel(kT, 2));
         ASSERT_OK(s.MergeNow());
       },
       [](const storedRow& r) { return r.channel == 1; }, {}},
      {"retention",
       [](Store& s) {
         s.DropExpired(std::chrono::system_clock::time_point(std::chrono::milliseconds(3 * BucketWidthMs)));
       },
       [&](const storedRow& r) { return r.ts >= kLate; }, {}},
  };
  for (const crashCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto schema = std::make_shared<testSchema>();
    schema->Set(kT, false, {{1, record::KindF64}, {2, record::KindF64}}, /*retentionDays=*/28);
    Options o;
    o.Dir = dir.path() + "/db";
    std::vector<storedRow> before;
    {
      // Channel 1 of ten entities and a late bucket; channel 2 in a pack of its own.
      auto s = Store::Open(o, schema);
      ASSERT_OK(s);
      std::vector<record::RowDelta> rows;
      for (int e = 0; e < 10; e++) rows.push_back(Row(kT, vorn::testing::EntityName(e), 1000 + e, {F64(1, e)}));
      rows.push_back(Row(kT, "late", kLate, {F64(1, 9)}));
      ASSERT_OK((*s)->AppendBatch(rows));
      ASSERT_OK((*s)->MergeNow());
      rows.clear();
      for (int e = 0; e < 5; e++) rows.push_back(Row(kT, vorn::testing::EntityName(e), 2000 + e, {F64(2, -e)}));
      ASSERT_OK((*s)->AppendBatch(rows));
      ASSERT_OK((*s)->MergeNow());
      ASSERT_EQ(StoreAccess::partitions(**s, kT).size(), 3u);
      before = StoreAccess::readAll(**s, kT);
      ASSERT_OK((*s)->Close());
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(o, schema);
      if (!s.has_value()) _exit(2);
      viewPtr held = StoreAccess::view(**s);  // a statement still reading the old parts
      c.drop(**s);
      if (::testing::Test::HasFailure()) _exit(3);
      raise(SIGKILL);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    std::vector<storedRow> want = c.added;
    for (const storedRow& r : before) {
      if (c.kept(r)) want.push_back(r);
    }
    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    EXPECT_EQ(sortedRows(StoreAccess::readAll(**s, kT)), sortedRows(want));
    EXPECT_EQ(retireRecords(o.Dir + "/data/t1"), std::vector<std::string>{});
    ASSERT_OK((*s)->Close());
  }
}

// The record at open: a part directory goes only while every data file it holds is a recorded
// one (one already removed counts as gone), a single file only while it is the recorded one;
// the record itself goes either way.
TEST(RetireRecord, RemovesOnlyTheRecordedFiles) {
  struct recordCase {
    const char* name;
    std::function<void(const std::string& tdir)> after;  // change made after the record
    bool partGone, fileGone;
  };
  const std::vector<recordCase> cases = {
      {"the recorded files", [](const std::string&) {}, true, true},
      {"a recorded file already removed",
       [](const std::string& tdir) { fs::remove(tdir + "/p3/c1.seg"); }, true, true},
      {"the ids name new files",
       [](const std::string& tdir) {
         fs::remove_all(tdir + "/p3");
         fs::create_directories(tdir + "/p3");
         vorn::testing::WritePack(tdir + "/p3/pack.seg", kT, {{1, {{"new", 1, record::Value::OfF64(1)}}}});
         vorn::testing::WriteBytes(tdir + "/p8/c2.seg",
                                   vorn::testing::SegmentImage(segment::Meta{kT, 2, record::KindF64},
                                                               {{"new", 1, record::Value::OfF64(2)}}, 0));
       },
       false, false},
  };
  for (const recordCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string tdir = dir.path() + "/data/t1";
    auto seg = [](uint32_t ch) {
      return vorn::testing::SegmentImage(segment::Meta{kT, ch, record::KindF64},
                                         {{"a", 5, record::Value::OfF64(ch)}, {"b", 6, record::Value::OfF64(ch)}}, 0);
    };
    fs::create_directories(tdir + "/p3");
    fs::create_directories(tdir + "/p8");
    for (uint32_t ch : {1u, 2u}) {
      vorn::testing::WriteBytes(tdir + fmt::format("/p3/c{}.seg", ch), seg(ch));
      vorn::testing::WriteBytes(tdir + fmt::format("/p8/c{}.seg", ch), seg(ch));
    }
    auto entry = [](const std::string& name, const std::string& path) {
      auto id = fsutil::StatIdentity(path);
      EXPECT_OK(id);
      return fmt::format(R"({{"name":"{}","ino":{},"size":{},"mtime_ns":{}}})", name, id->Ino, id->Size, id->MtimeNs);
    };
    vorn::testing::WriteBytes(
        tdir + "/retire-0.json",
        fmt::format(R"({{"parts":[{{"part":3,"files":[{},{}]}}],"files":[{}]}})", entry("c1.seg", tdir + "/p3/c1.seg"),
                    entry("c2.seg", tdir + "/p3/c2.seg"), entry("p8/c2.seg", tdir + "/p8/c2.seg")));
    c.after(tdir);
    auto schema = std::make_shared<testSchema>();
    schema->Set(kT, false, {{1, record::KindF64}, {2, record::KindF64}});
    Options o;
    o.Dir = dir.path();
    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    EXPECT_EQ(!fs::exists(tdir + "/p3"), c.partGone);
    EXPECT_EQ(!fs::exists(tdir + "/p8/c2.seg"), c.fileGone);
    EXPECT_TRUE(fs::exists(tdir + "/p8/c1.seg"));
    std::vector<int64_t> parts = StoreAccess::partitions(**s, kT);
    EXPECT_EQ(std::find(parts.begin(), parts.end(), 3) == parts.end(), c.partGone);
    EXPECT_EQ(retireRecords(tdir), std::vector<std::string>{});
    ASSERT_OK((*s)->Close());
  }
}

}  // namespace
}  // namespace vorn::engine
