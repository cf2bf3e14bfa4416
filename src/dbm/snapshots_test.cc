// Table snapshots: names outside the pattern and tables of other kinds are refused touching
// nothing; a snapshot shares inodes with the live files; a restore brings rows and schema back,
// keeps the newest three automatic snapshots, and draws revisions above every earlier one
// (also above a vacuum revision past the visible rows); a restore killed after its intent is
// completed at the next open, or blocks the open when its snapshot is gone; DROP SNAPSHOT
// waits for a restore that reads the snapshot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"
#include "fsutil/fsutil.h"
#include "testing/store/store.h"

namespace vorn::dbm {
namespace {

namespace fs = std::filesystem;

catalog::ChannelSpec intCol(std::string name) {
  catalog::ChannelSpec c;
  c.Name = std::move(name);
  c.Kind = record::KindI64;
  c.Int = true;
  return c;
}

// Every file and directory below root with its size (an unchanged tree compares equal).
std::map<std::string, uintmax_t> treeOf(const std::string& root) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// Whether thread tid of this process sleeps (state S in /proc: waiting on a lock here).
bool threadSleeps(pid_t tid) {
  std::ifstream f(fmt::format("/proc/self/task/{}/stat", tid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = mustManager(root.path);
    ASSERT_NE(m, nullptr);
    ASSERT_OK(m->Create("app"));
    ASSERT_OK_AND_ASSIGN(db, m->Open("app"));
    catalog::TableSpec rows;
    rows.Rows = true;
    ASSERT_OK(db->Cat().CreateTableSpec("t", rows, {intCol("v_rev"), floatCol("v")}));
    ASSERT_OK(db->Cat().CreateTableSpec("series", {}, {floatCol("v")}));
    catalog::TableSpec kv;
    kv.KV = true;
    ASSERT_OK(db->Cat().CreateTableSpec("cache", kv, {textCol("val")}));
  }
  void TearDown() override {
    db.reset();
    if (m) {
      EXPECT_OK(m->Close());
    }
  }
  catalog::Table table() { return *db->Cat().TableByName("t"); }
  // One row per entity [first, first + n) with revisions from rev on.
  void write(int first, int n, int64_t rev) {
    catalog::Table t = table();
    for (int e = first; e < first + n; e++) {
      ASSERT_OK(db->Store().Append(testing::Row(t.ID, testing::EntityName(e), 1000,
                                                {testing::I64(t.Channels[0].ID, rev++), testing::F64(t.Channels[1].ID, e)})));
    }
  }
  size_t rows() {
    catalog::Table t = table();
    auto got = db->Store().LatestByEntity(t.ID, t.Channels[1].ID);
    EXPECT_OK(got);
    return got.has_value() ? got->size() : 0;
  }
  // The next revision, the counter seeded as the rows engine seeds it: from the larger of the
  // table's vacuum revision and its highest visible v_rev.
  int64_t nextRev() {
    catalog::Table t = table();
    auto d = db->NextRowRev(t.ID, [&]() -> Result<int64_t> {
      int64_t top = t.VacuumRev;
      ASSIGN_OR_RETURN(auto latest, db->Store().LatestByEntity(t.ID, t.Channels[0].ID));
      for (const auto& [e, s] : latest) top = std::max(top, s.Val.I64);
      return top;
    });
    EXPECT_OK(d);
    return d.has_value() ? d->Rev : 0;
  }
  std::string snapDir() { return fmt::format("{}/snapshots/t{}", db->Dir(), table().ID); }

  tempRoot root;
  std::unique_ptr<Manager> m;
  std::shared_ptr<DB> db;
};

TEST_F(SnapshotTest, BadNamesAndOtherKindsTouchNothing) {
  write(0, 2, 1);
  ASSERT_OK(db->SnapshotTable("t", "good", "", "ann"));
  const auto before = treeOf(db->Dir());
  const std::string long65(65, 'a');
  for (const std::string& bad : {std::string(""), std::string("a/b"), std::string("a.b"), std::string("Upper"),
                                 std::string("../x"), long65}) {
    SCOPED_TRACE(bad);
    const std::string want = "dbm: invalid snapshot name " + Quote(bad) + " — lowercase letters, digits, - and _";
    EXPECT_EQ(db->SnapshotTable("t", bad, "", "ann").message(), want);
    EXPECT_EQ(db->RestoreTable("t", bad, "ann").message(), want);
    EXPECT_EQ(db->DropSnapshot("t", bad).message(), want);
  }
  for (const char* other : {"series", "cache"}) {
    const std::string want = fmt::format("dbm: {} is a timeseries table; snapshots are for rows tables", Quote(other));
    EXPECT_EQ(db->SnapshotTable(other, "s", "", "ann").message(), want);
    EXPECT_EQ(db->ListSnapshots(other).error().message(), want);
    EXPECT_EQ(db->RestoreTable(other, "good", "ann").message(), want);
    EXPECT_EQ(db->DropSnapshot(other, "good").message(), want);
  }
  EXPECT_EQ(db->SnapshotTable("nope", "s", "", "ann").message(), "dbm: no table \"nope\"");
  EXPECT_EQ(db->SnapshotTable("t", "good", "", "ann").message(), "dbm: snapshot \"good\" of \"t\" already exists");
  EXPECT_EQ(db->RestoreTable("t", "missing", "ann").message(), "dbm: no snapshot \"missing\" of \"t\"");
  EXPECT_EQ(db->DropSnapshot("t", "missing").message(), "dbm: no snapshot \"missing\" of \"t\"");
  EXPECT_EQ(treeOf(db->Dir()), before) << "a refused call changed the database directory";
}

TEST_F(SnapshotTest, SnapshotSharesInodesAndRestoreBringsRowsAndSchemaBack) {
  write(0, 4, 1);
  ASSERT_OK(db->SnapshotTable("t", "before", "first cut", "ann"));
  ASSERT_OK_AND_ASSIGN(auto list, db->ListSnapshots("t"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "before");
  EXPECT_EQ(list[0].Note, "first cut");
  EXPECT_EQ(list[0].By, "ann");
  EXPECT_EQ(list[0].Schema, table());
  bool shared = false;
  for (const auto& e : fs::recursive_directory_iterator(snapDir() + "/before/data")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), snapDir() + "/before/data").string();
    struct stat a, b;
    ASSERT_EQ(::stat(e.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(fmt::format("{}/data/t{}/{}", db->Dir(), table().ID, rel).c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << rel;
    shared = true;
  }
  EXPECT_TRUE(shared);

  write(10, 5, 20);
  ASSERT_OK(db->Cat().AddChannel("t", floatCol("extra")));
  EXPECT_EQ(rows(), 9u);
  ASSERT_OK(db->RestoreTable("t", "before", "bob"));
  EXPECT_EQ(rows(), 4u);
  EXPECT_FALSE(table().Channel("extra").has_value()) << "the schema was not put back";
  EXPECT_GT(nextRev(), 24) << "a revision was drawn again";
  ASSERT_OK_AND_ASSIGN(list, db->ListSnapshots("t"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Name.starts_with("v_pre_restore_"));
  EXPECT_EQ(list[0].Note, "before restore to before");
  EXPECT_EQ(list[0].By, "bob");
  // The pre-restore snapshot holds the rows that were live.
  ASSERT_OK(db->RestoreTable("t", list[0].Name, "bob"));
  EXPECT_EQ(rows(), 9u);
  // A meta.json that is gone leaves its snapshot out of the list.
  fs::remove(snapDir() + "/before/meta.json");
  ASSERT_OK_AND_ASSIGN(list, db->ListSnapshots("t"));
  for (const SnapshotMeta& s : list) EXPECT_NE(s.Name, "before");
}

TEST_F(SnapshotTest, FourRestoresKeepTheNewestThreeAutomaticSnapshots) {
  write(0, 2, 1);
  ASSERT_OK(db->SnapshotTable("t", "base", "", "ann"));
  std::vector<std::string> autos;
  for (int i = 0; i < 4; i++) {
    ASSERT_OK(db->RestoreTable("t", "base", "ann"));
    ASSERT_OK_AND_ASSIGN(auto list, db->ListSnapshots("t"));
    autos.push_back(list[0].Name);
  }
  ASSERT_OK_AND_ASSIGN(auto list, db->ListSnapshots("t"));
  std::vector<std::string> names;
  for (const SnapshotMeta& s : list) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{autos[3], autos[2], autos[1], "base"}));
  // Restoring to the oldest automatic one spares it, though it is beyond the newest three.
  ASSERT_OK(db->RestoreTable("t", autos[1], "ann"));
  ASSERT_OK_AND_ASSIGN(list, db->ListSnapshots("t"));
  EXPECT_EQ(list.size(), 5u);
  EXPECT_TRUE(fs::exists(snapDir() + "/" + autos[1]));
}

TEST_F(SnapshotTest, RestoreRisesAboveAVacuumRevisionPastTheVisibleRows) {
  write(0, 3, 1);  // revisions 1..3
  ASSERT_OK(db->SnapshotTable("t", "s", "", "ann"));
  ASSERT_OK(db->Cat().SetVacuumRev("t", 500));  // as VACUUM does once rows up to 500 are gone
  db->ResetRowRev(table().ID);
  ASSERT_OK(db->RestoreTable("t", "s", "ann"));
  EXPECT_GT(table().VacuumRev, 500);
  EXPECT_GT(nextRev(), 500);
}

TEST_F(SnapshotTest, DropTableSnapshotsRemovesThemAll) {
  ASSERT_OK(db->SnapshotTable("t", "a", "", "ann"));
  ASSERT_OK(db->SnapshotTable("t", "b", "", "ann"));
  ASSERT_OK(db->DropSnapshot("t", "a"));
  EXPECT_FALSE(fs::exists(snapDir() + "/a"));
  ASSERT_OK(db->DropTableSnapshots(table().ID));
  EXPECT_FALSE(fs::exists(snapDir()));
  EXPECT_OK(db->DropTableSnapshots(table().ID + 100)) << "nothing to remove";
}

// A restore holds the table's lock from its intent to its end and reads the snapshot in
// between: DROP SNAPSHOT of that snapshot waits for the lock, touching nothing until the
// restore is done, and then removes it. Without the lock it removed the files the restore was
// about to read.
TEST_F(SnapshotTest, DropSnapshotWaitsForARestoreThatReadsIt) {
  write(0, 2, 1);
  ASSERT_OK(db->SnapshotTable("t", "s", "", "ann"));
  write(5, 3, 10);
  ASSERT_OK(db->Store().Checkpoint());
  const std::string target = snapDir() + "/s";

  std::promise<void> atIntent, resume;
  std::shared_future<void> resumeF = resume.get_future().share();
  DBTesting::setRestoreHook(*db, [&](std::string_view step) {
    if (step != "intent") return;
    atIntent.set_value();
    resumeF.wait();
  });
  Error restored;
  std::thread restorer([&] { restored = db->RestoreTable("t", "s", "ann"); });
  atIntent.get_future().wait();

  std::atomic<pid_t> dropperTid{0};
  std::atomic<bool> touched{false};
  fsutil::ScopedFaultHook hook([&](fsutil::Op, std::string_view path) {
    if (pid_t(::syscall(SYS_gettid)) == dropperTid.load() && path.starts_with(target)) touched = true;
    return fsutil::Fault{};
  });
  Error dropped;
  std::atomic<bool> dropDone{false};
  std::thread dropper([&] {
    dropperTid = pid_t(::syscall(SYS_gettid));
    dropped = db->DropSnapshot("t", "s");
    dropDone = true;
  });
  // Until the drop either touches the snapshot or sleeps on the lock.
  while (dropperTid.load() == 0) std::this_thread::yield();
  while (!touched.load() && !dropDone.load() && !threadSleeps(dropperTid.load())) std::this_thread::yield();
  EXPECT_FALSE(touched.load()) << "DROP SNAPSHOT touched the snapshot a restore holds";
  EXPECT_TRUE(fs::exists(target + "/meta.json"));

  resume.set_value();
  restorer.join();
  dropper.join();
  DBTesting::setRestoreHook(*db, nullptr);
  EXPECT_OK(restored);
  EXPECT_OK(dropped);
  EXPECT_EQ(rows(), 2u) << "the restore read a snapshot removed under it";
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SnapshotTest, InterruptedRestoreIsCompletedAtOpenOrBlocksItWhenTheSnapshotIsGone) {
  write(0, 2, 1);
  ASSERT_OK(db->SnapshotTable("t", "s", "", "ann"));
  write(5, 3, 10);
  ASSERT_OK(db->Store().Checkpoint());
  const uint32_t id = table().ID;
  const std::string dir = db->Dir();
  db.reset();
  ASSERT_OK(m->Close());
  m.reset();
  // A restore whose process ended after it wrote its intent.
  writeAll(fmt::format("{}/t{}.restore-intent.json", dir, id),
           fmt::format("{{\"table\":{},\"snapshot\":\"s\",\"vacuum_rev\":77}}", id));
  m = mustManager(root.path);
  ASSERT_OK_AND_ASSIGN(db, m->Open("app"));
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(table().VacuumRev, 77);
  EXPECT_FALSE(fs::exists(fmt::format("{}/t{}.restore-intent.json", dir, id)));
  db.reset();
  ASSERT_OK(m->Close());
  m.reset();

  writeAll(fmt::format("{}/t{}.restore-intent.json", dir, id),
           fmt::format("{{\"table\":{},\"snapshot\":\"gone\",\"vacuum_rev\":78}}", id));
  m = mustManager(root.path);
  auto opened = m->Open("app");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with(
      fmt::format("dbm: restore recovery: snapshot \"gone\" of t{} is gone: ", id)))
      << opened.error().message();
}

// A restore killed after its intent (a forked child ends itself with SIGKILL: before the data
// swap, after it, after the schema is back) ends restored at the next open.
TEST_F(SnapshotTest, RestoreKilledAfterItsIntentCompletesAtTheNextOpen) {
  write(0, 2, 1);
  ASSERT_OK(db->SnapshotTable("t", "s", "", "ann"));
  write(5, 3, 10);
  ASSERT_OK(db->Store().Checkpoint());
  const std::string dir = db->Dir();
  db.reset();
  ASSERT_OK(m->Close());
  m.reset();
  for (const char* at : {"intent", "data", "catalog"}) {
    SCOPED_TRACE(at);
    const std::string copyRoot = fmt::format("{}-{}", root.path, at);
    fs::remove_all(copyRoot);
    fs::create_directories(copyRoot);
    fs::copy(root.path, copyRoot, fs::copy_options::recursive);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto mc = NewManager(copyRoot, {});
      if (!mc.has_value()) _exit(2);
      auto d = (*mc)->Open("app");
      if (!d.has_value()) _exit(2);
      DBTesting::killAtRestoreStep(**d, at);
      (void)(*d)->RestoreTable("t", "s", "ann");
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    auto mc = mustManager(copyRoot);
    ASSERT_OK_AND_ASSIGN(auto d, mc->Open("app"));
    catalog::Table t = *d->Cat().TableByName("t");
    ASSERT_OK_AND_ASSIGN(auto latest, d->Store().LatestByEntity(t.ID, t.Channels[1].ID));
    EXPECT_EQ(latest.size(), 2u);
    EXPECT_GT(t.VacuumRev, 12);
    d.reset();
    EXPECT_OK(mc->Close());
    fs::remove_all(copyRoot);
  }
}

}  // namespace
}  // namespace vorn::dbm
