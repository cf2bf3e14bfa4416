// Migrations: the copy is what the session changes while the name is refused to every other
// Open; commit swaps it in, abort throws it away; both crash states of a commit are repaired
// at start; the copy command falls back to a plain archive copy and reports a failure of both;
// a leftover copy that cannot be removed fails the begin; deletions a reader's view kept
// pending are finished before the copy is taken.
#include <sys/stat.h>

#include <filesystem>

#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"
#include "fsutil/fsutil.h"
#include "testing/store/store.h"

namespace vorn::dbm {
namespace {

namespace fs = std::filesystem;

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = mustManager(root.path);
    ASSERT_NE(m, nullptr);
    ASSERT_OK(m->Create("app"));
    ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
    catalog::TableSpec ts;
    ts.Mutable = true;
    ASSERT_OK(db->Cat().CreateTableSpec("t", ts, {floatCol("v")}));
  }
  void TearDown() override {
    if (m) {
      EXPECT_OK(m->Close());
    }
  }
  // Appends one value per entity [first, first + n) to table t and folds them.
  void write(DB& db, int first, int n) {
    auto t = db.Cat().TableByName("t");
    ASSERT_TRUE(t.has_value());
    for (int e = first; e < first + n; e++) {
      ASSERT_OK(db.Store().Append(testing::Row(t->ID, testing::EntityName(e), 1000, {testing::F64(t->Channels[0].ID, e)})));
    }
    ASSERT_OK(db.Store().MergeNow());
  }
  size_t rows(DB& db) {
    auto t = db.Cat().TableByName("t");
    auto got = db.Store().LatestByEntity(t->ID, t->Channels[0].ID);
    EXPECT_OK(got);
    return got.has_value() ? got->size() : 0;
  }
  std::vector<std::string> dbsEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.path + "/dbs")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tempRoot root;
  std::unique_ptr<Manager> m;
};

TEST_F(MigrationTest, CommitSwapsTheCopyInAndAbortThrowsItAway) {
  {
    ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
    write(*db, 0, 3);
  }
  ASSERT_OK_AND_ASSIGN(auto mig, m->BeginMigration("app"));
  EXPECT_TRUE(m->Open("app").error().Is(ErrMigrating));
  EXPECT_EQ(m->BeginMigration("app").error().message(), "dbm: database \"app\" is already migrating");
  EXPECT_EQ(mig->Copy()->Bus(), nullptr);
  EXPECT_EQ(dbsEntries(), (std::vector<std::string>{"app", "app.shadow"}));
  write(*mig->Copy(), 3, 2);
  ASSERT_OK(mig->Copy()->Cat().CreateTableSpec("added", {}, {floatCol("x")}));
  ASSERT_OK(m->CommitMigration(*mig));
  EXPECT_EQ(dbsEntries(), std::vector<std::string>{"app"});
  {
    ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
    EXPECT_EQ(rows(*db), 5u);
    EXPECT_TRUE(db->Cat().TableByName("added").has_value());
  }

  ASSERT_OK_AND_ASSIGN(mig, m->BeginMigration("app"));
  write(*mig->Copy(), 10, 4);
  ASSERT_OK(m->AbortMigration(*mig));
  EXPECT_EQ(dbsEntries(), std::vector<std::string>{"app"});
  ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
  EXPECT_EQ(rows(*db), 5u) << "the aborted copy's rows";
  EXPECT_TRUE(m->BeginMigration("nope").error().Is(ErrNoDB));
  EXPECT_TRUE(m->BeginMigration("Bad/Name").error().Is(ErrNoDB));
}

TEST_F(MigrationTest, StartRepairsBothCrashStatesOfACommit) {
  {
    ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
    write(*db, 0, 2);
  }
  ASSERT_OK(m->Close());
  m.reset();
  const std::string dbs = root.path + "/dbs";
  // Stopped after the first rename: the live name is missing, the old one comes back and the
  // copy goes.
  fs::copy(dbs + "/app", dbs + "/app.shadow", fs::copy_options::recursive);
  fs::rename(dbs + "/app", dbs + "/app.old");
  m = mustManager(root.path);
  EXPECT_EQ(dbsEntries(), std::vector<std::string>{"app"});
  {
    ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
    EXPECT_EQ(rows(*db), 2u);
  }
  ASSERT_OK(m->Close());
  m.reset();
  // Stopped after the second rename: the new live directory stays, the old one goes.
  fs::copy(dbs + "/app", dbs + "/app.old", fs::copy_options::recursive);
  fs::remove_all(dbs + "/app.old/data");
  m = mustManager(root.path);
  EXPECT_EQ(dbsEntries(), std::vector<std::string>{"app"});
  ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
  EXPECT_EQ(rows(*db), 2u);
}

TEST_F(MigrationTest, CopyFallsBackToAPlainArchiveCopyAndReportsBothFailing) {
  // A cp on PATH that refuses --reflink (as an older cp would) and then runs the real one.
  const std::string bin = root.path + "/bin";
  fs::create_directories(bin);
  const std::string realCp = fs::exists("/usr/bin/cp") ? "/usr/bin/cp" : "/bin/cp";
  auto shim = [&](const std::string& body) {
    writeAll(bin + "/cp", "#!/bin/sh\n" + body);
    fs::permissions(bin + "/cp", fs::perms::owner_all);
  };
  shim("for a in \"$@\"; do [ \"$a\" = --reflink=auto ] && { mkdir -p \"$4\"; echo no reflink >&2; exit 1; }; done\nexec " +
       realCp + " \"$@\"\n");
  const char* oldPath = getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  setenv("PATH", (bin + ":" + saved).c_str(), 1);
  auto begun = m->BeginMigration("app");
  ASSERT_OK(begun);
  EXPECT_TRUE(fs::exists(root.path + "/dbs/app.shadow/catalog.json"));
  EXPECT_FALSE(fs::exists(root.path + "/dbs/app.shadow/app")) << "copied into the partial copy";
  ASSERT_OK(m->AbortMigration(**begun));

  shim("echo \"  cannot copy  \" >&2\nexit 3\n");
  Error err = m->BeginMigration("app").error();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(err.message(), fmt::format("dbm: copy {}/dbs/app: exit status 3: cannot copy", root.path));
  EXPECT_EQ(dbsEntries(), std::vector<std::string>{"app"});
  EXPECT_OK(m->Open("app")) << "the failed begin left the name marked";
}

TEST_F(MigrationTest, LeftoverCopyThatCannotBeRemovedFailsTheBegin) {
  const std::string shadow = root.path + "/dbs/app.shadow";
  fs::create_directories(shadow + "/stuck");
  Result<std::shared_ptr<Migration>> begun;
  {
    fsutil::ScopedFaultHook hook([&](fsutil::Op op, std::string_view path) {
      bool removal = op == fsutil::Op::Rmdir || op == fsutil::Op::Unlink;
      return removal && path.starts_with(shadow) ? fsutil::Fault::Sys(EACCES) : fsutil::Fault{};
    });
    begun = m->BeginMigration("app");
  }
  ASSERT_FALSE(begun.has_value());
  EXPECT_NE(begun.error().message().find("leftover copy"), std::string::npos) << begun.error().message();
  EXPECT_FALSE(fs::exists(shadow + "/app")) << "copied into the leftover";
  EXPECT_OK(m->Open("app"));
}

// A reader's view holds the inputs of a compaction and the parts of a truncation when the
// migration begins. Their pending deletions name the files by identity, which the copy does
// not keep: unless they are finished before copying, the copy opens with the compacted and
// truncated rows back (18 rows instead of the 3 written after the truncation).
TEST_F(MigrationTest, DeletionsPendingUnderAReadersViewStayDoneInTheCopy) {
  ASSERT_OK_AND_ASSIGN(auto db, m->Open("app"));
  write(*db, 0, 10);
  write(*db, 5, 10);
  auto t = db->Cat().TableByName("t");
  ASSERT_TRUE(t.has_value());

  testing::HeldReadView view(db->Store());
  ASSERT_OK(db->Store().CompactTable(t->ID));
  ASSERT_OK(db->Store().DropTable(t->ID));  // as TRUNCATE does
  write(*db, 100, 3);
  ASSERT_EQ(rows(*db), 3u);
  db.reset();

  ASSERT_OK_AND_ASSIGN(auto mig, m->BeginMigration("app"));
  EXPECT_EQ(rows(*mig->Copy()), 3u) << "the copy brought back rows the live database had deleted";
  ASSERT_OK(m->CommitMigration(*mig));
  mig.reset();
  view.Release();  // the closed live store deletes nothing of the committed copy
  ASSERT_OK_AND_ASSIGN(auto after, m->Open("app"));
  EXPECT_EQ(rows(*after), 3u);
}

}  // namespace
}  // namespace vorn::dbm
