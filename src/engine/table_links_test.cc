// Hard-link snapshots and restores of a table: only registered parts are linked (not parts an
// old view still holds, not compaction inputs awaiting deletion), a restore under a held view
// keeps the previous files until the view goes and never lets a late deletion take a restored
// part, caches of reused ids are dropped, a restore killed at each step (forked child) leaves
// the old or the new contents whole, and the repair at open.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/engine_testing.h"
#include "fsutil/fsutil.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kT = 4;

std::vector<storedRow> sorted(std::vector<storedRow> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The relative paths of the files below root, sorted.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TableLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = std::make_shared<testSchema>();
    schema->Set(kT, true, {{1, record::KindF64}, {2, record::KindI64}});
    o.Dir = dir.path() + "/db";
    ASSERT_OK_AND_ASSIGN(st, Store::Open(o, schema));
  }
  void TearDown() override {
    if (st) {
      EXPECT_OK(st->Close());
    }
  }
  // n rows of entities from first, folded into one run.
  void fold(int first, int n, double v) {
    for (int e = first; e < first + n; e++) {
      ASSERT_OK(st->Append(Row(kT, vorn::testing::EntityName(e), 1000 + e, {F64(1, v), vorn::testing::I64(2, e)})));
    }
    ASSERT_OK(st->MergeNow());
  }
  std::vector<storedRow> rows() { return sorted(StoreAccess::readAll(*st, kT, false)); }
  std::string tableDir() const { return fmt::format("{}/data/t{}", o.Dir, kT); }
  std::string snap(const std::string& name) const { return dir.path() + "/snaps/" + name; }

  TempDir dir;
  Options o;
  std::shared_ptr<testSchema> schema;
  std::unique_ptr<Store> st;
};

TEST_F(TableLinksTest, SnapshotLinksOnlyRegisteredPartsAndSharesTheirInodes) {
  fold(0, 10, 1);
  fold(5, 10, 2);
  // A view held across a compaction keeps its inputs on disk, beside the new run.
  viewPtr held = StoreAccess::view(*st);
  ASSERT_OK(st->CompactTable(kT));
  ASSERT_EQ(StoreAccess::partitions(*st, kT).size(), 1u);
  const std::vector<storedRow> want = rows();
  ASSERT_OK(st->LinkTableData(kT, snap("a")));
  const int64_t part = StoreAccess::partitions(*st, kT)[0];
  EXPECT_EQ(filesUnder(snap("a")), std::vector<std::string>{fmt::format("p{}/pack.seg", part)})
      << "inputs awaiting deletion were linked";
  struct stat a, b;
  ASSERT_EQ(::stat(StoreAccess::packPath(*st, kT, part).c_str(), &a), 0);
  ASSERT_EQ(::stat((snap("a") + fmt::format("/p{}/pack.seg", part)).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // A truncate under the same view: the dropped part stays on disk and is not linked either.
  ASSERT_OK(st->DropTable(kT));
  fold(100, 3, 7);
  const std::vector<storedRow> fresh = rows();
  ASSERT_OK(st->LinkTableData(kT, snap("b")));
  EXPECT_EQ(filesUnder(snap("b")).size(), 1u);
  held.reset();

  // Restoring each brings exactly its rows back, not the dropped or doubled ones.
  ASSERT_OK(st->RestoreTableData(kT, snap("a")));
  EXPECT_EQ(rows(), want);
  ASSERT_OK(st->RestoreTableData(kT, snap("b")));
  EXPECT_EQ(rows(), fresh);
}

TEST_F(TableLinksTest, EmptyAndMissingSnapshotsRestoreAnEmptyTable) {
  ASSERT_OK(st->LinkTableData(kT, snap("empty")));
  EXPECT_TRUE(fs::is_directory(snap("empty")));
  EXPECT_TRUE(filesUnder(snap("empty")).empty());
  fold(0, 5, 1);
  ASSERT_OK(st->RestoreTableData(kT, snap("empty")));
  EXPECT_TRUE(StoreAccess::partitions(*st, kT).empty());
  EXPECT_TRUE(rows().empty());
  fold(0, 5, 1);
  ASSERT_OK(st->RestoreTableData(kT, snap("never-made")));
  EXPECT_TRUE(rows().empty());
  ASSERT_OK_AND_ASSIGN(auto latest, st->LatestByEntity(kT, 1));
  EXPECT_TRUE(latest.empty());
}

// A reader's view from before the restore holds the previous files; the restored parts reuse
// their ids. The previous tree goes with the view, and the late deletion of a part that the
// view held never removes the restored part now at its path.
TEST_F(TableLinksTest, RestoreUnderAHeldViewKeepsOldFilesAndRestoredParts) {
  fold(0, 4, 1);
  ASSERT_OK(st->LinkTableData(kT, snap("s")));
  const std::vector<storedRow> want = rows();
  const std::vector<int64_t> snapParts = StoreAccess::partitions(*st, kT);
  ASSERT_OK_AND_ASSIGN(auto before, st->LatestByEntity(kT, 1));  // fills the caches by part id
  ASSERT_EQ(before.begin()->second.Val.F64, 1);

  viewPtr held = StoreAccess::view(*st);
  ASSERT_OK(st->DropTable(kT));  // its part is retired, kept for the view, its id reserved
  fold(10, 6, 2);
  ASSERT_OK(st->RestoreTableData(kT, snap("s")));
  EXPECT_EQ(StoreAccess::partitions(*st, kT), snapParts);
  EXPECT_TRUE(StoreAccess::reserved(*st, kT).empty());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(o.Dir + "/data")) {
    kept = kept || e.path().filename().string().starts_with(fmt::format("t{}.retired-", kT));
  }
  EXPECT_TRUE(kept) << "the previous contents went while a view lists them";

  held.reset();
  for (const auto& e : fs::directory_iterator(o.Dir + "/data")) {
    EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << e.path();
  }
  EXPECT_EQ(rows(), want) << "a late deletion took a restored part";
  ASSERT_OK_AND_ASSIGN(auto after, st->LatestByEntity(kT, 1));
  EXPECT_EQ(after.size(), 4u);
  for (const auto& [e, s] : after) EXPECT_EQ(s.Val.F64, 1) << e;

  // The same after a reopen.
  ASSERT_OK(st->Close());
  ASSERT_OK_AND_ASSIGN(st, Store::Open(o, schema));
  EXPECT_EQ(rows(), want);
}

TEST_F(TableLinksTest, RestoreKilledAtEachStepLeavesOldOrNewWhole) {
  struct crashCase {
    const char* step;
    bool restored;
  };
  fold(0, 4, 1);
  ASSERT_OK(st->LinkTableData(kT, snap("s")));
  const std::vector<storedRow> snapRows = rows();
  fold(20, 6, 3);
  const std::vector<storedRow> liveRows = rows();
  ASSERT_OK(st->Close());
  st.reset();
  for (const crashCase& c : {crashCase{"staged", false}, crashCase{"moved", false}, crashCase{"swapped", true}}) {
    SCOPED_TRACE(c.step);
    Options oc = o;
    oc.Dir = fmt::format("{}/crash-{}", dir.path(), c.step);
    fs::copy(o.Dir, oc.Dir, fs::copy_options::recursive);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(oc, schema);
      if (!s.has_value()) _exit(2);
      StoreAccess::setRestoreHook(**s, [&](std::string_view step) {
        if (step == c.step) raise(SIGKILL);
      });
      (void)(*s)->RestoreTableData(kT, snap("s"));
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_OK_AND_ASSIGN(auto s, Store::Open(oc, schema));
    EXPECT_EQ(sorted(StoreAccess::readAll(*s, kT, false)), c.restored ? snapRows : liveRows);
    for (const auto& e : fs::directory_iterator(oc.Dir + "/data")) {
      EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << e.path();
    }
    EXPECT_OK(s->Close());
  }
}

// A store closed while views still hold retired parts and compaction inputs leaves them on
// disk with records that name their files by inode. A copy of the directory (a migration's
// cp -a) has other inodes: unless the deletions are finished first, the copy brings dropped
// and replaced rows back.
TEST_F(TableLinksTest, DeletionsFinishedBeforeACopyStayFinishedInIt) {
  fold(0, 10, 1);
  fold(5, 10, 2);
  viewPtr held = StoreAccess::view(*st);
  ASSERT_OK(st->CompactTable(kT));
  ASSERT_OK(st->DropTable(kT));
  fold(100, 3, 7);
  const std::vector<storedRow> want = rows();
  ASSERT_OK(st->Close());
  ASSERT_GT(filesUnder(tableDir()).size(), 2u) << "nothing was left pending";

  ASSERT_OK(Store::FinishDeletions(o.Dir));
  const std::string copy = dir.path() + "/copy";
  ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", o.Dir, copy).c_str()), 0);
  Options oc = o;
  oc.Dir = copy;
  {
    ASSERT_OK_AND_ASSIGN(auto s, Store::Open(oc, schema));
    EXPECT_EQ(sorted(StoreAccess::readAll(*s, kT, false)), want) << "dropped or compacted rows came back";
    EXPECT_OK(s->Close());
  }
  held.reset();  // the closed store deletes nothing that is still there
  st.reset();
}

TEST_F(TableLinksTest, OpenFinishesOrUndoesAnInterruptedSwap) {
  fold(0, 4, 1);
  const std::vector<storedRow> want = rows();
  ASSERT_OK(st->Close());
  st.reset();
  // Stopped between the two renames: the previous contents come back.
  fs::rename(tableDir(), tableDir() + ".old");
  ASSERT_OK_AND_ASSIGN(st, Store::Open(o, schema));
  EXPECT_EQ(rows(), want);
  ASSERT_OK(st->Close());
  st.reset();
  // Leftovers beside a live directory go, the live one stays as it is.
  fs::copy(tableDir(), tableDir() + ".old", fs::copy_options::recursive);
  fs::create_directories(tableDir() + ".restoring/p3");
  fs::create_directories(tableDir() + ".retired-9/p1");
  ASSERT_OK_AND_ASSIGN(st, Store::Open(o, schema));
  EXPECT_EQ(rows(), want);
  for (const auto& e : fs::directory_iterator(o.Dir + "/data")) {
    EXPECT_EQ(e.path().filename().string(), fmt::format("t{}", kT));
  }
}

}  // namespace
}  // namespace vorn::engine
