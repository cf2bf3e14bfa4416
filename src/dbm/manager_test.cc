// The manager: the LOCK refusal across processes, name rules, create/open/list/drop/close,
// durability in settings.json, the storage sweep of dropped tables and the fold hook.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"
#include "revision/revision.h"
#include "wal/wal.h"

namespace vorn::dbm {
namespace {

namespace fs = std::filesystem;

TEST(ManagerLock, SecondProcessIsRefusedWithThePid) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_NE(m, nullptr);
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(readAll(root.path + "/LOCK"), pid);

  auto inChild = [&] {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      auto other = NewManager(root.path, {});
      std::string msg = other.has_value() ? "opened" : other.error().message();
      ssize_t n = write(fds[1], msg.data(), msg.size());
      (void)n;
      _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got;
  };
  EXPECT_EQ(inChild(), "dbm: data root " + Quote(root.path) + " is already in use by another process (pid " + pid + ")");
  EXPECT_EQ(readAll(root.path + "/LOCK"), pid);  // the refused node left it alone

  ASSERT_OK(m->Close());
  EXPECT_EQ(readAll(root.path + "/LOCK"), pid);  // stays on disk
  EXPECT_EQ(inChild(), "opened");                // the lock itself is released
}

TEST(ManagerNames, PatternIsEnforcedEverywhere) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"0db", true},
      {"my_db-2", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"Upper", false},
      {"_lead", false},
      {"-lead", false},
      {"a.shadow", false},
      {"a/b", false},
      {"..", false},
      {"caf\xc3\xa9", false},
  };
  tempRoot root;
  auto m = mustManager(root.path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.valid);
    Error err = m->Create(c.name);
    if (c.valid) {
      EXPECT_OK(err);
      EXPECT_TRUE(m->Exists(c.name));
      auto db = m->Open(c.name);
      EXPECT_OK(db);
      EXPECT_OK(m->Drop(c.name));
      EXPECT_FALSE(m->Exists(c.name));
    } else {
      EXPECT_EQ(err.message(), "dbm: invalid database name " + Quote(c.name));
      EXPECT_FALSE(m->Exists(c.name));
      EXPECT_TRUE(m->Open(c.name).error().Is(ErrNoDB));
      EXPECT_TRUE(m->Drop(c.name).Is(ErrNoDB));
    }
  }
}

TEST(ManagerNames, DotNamesOnDiskAreListedButNeverOpened) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("a"));
  fs::create_directories(root.path + "/dbs/a.shadow");
  writeAll(root.path + "/dbs/stray-file", "x");  // not a directory: not listed
  auto names = m->List();
  ASSERT_OK(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "a.shadow"}));
  EXPECT_TRUE(m->Open("a.shadow").error().Is(ErrNoDB));
}

TEST(ManagerDatabases, CreateOpenListDrop) {
  tempRoot root;
  auto m = mustManager(root.path);
  auto empty = m->List();
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_OK(m->Create("beta"));
  ASSERT_OK(m->Create("alpha"));
  EXPECT_EQ(m->Create("alpha").message(), "dbm: database \"alpha\" already exists");
  EXPECT_TRUE(fs::is_empty(root.path + "/dbs/alpha"));  // the first Open lays it out
  EXPECT_EQ(*m->List(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(m->Open("gamma").error().Is(ErrNoDB));

  auto a = m->Open("alpha");
  ASSERT_OK(a);
  EXPECT_EQ((*a)->Name(), "alpha");
  EXPECT_EQ((*a)->Dir(), root.path + "/dbs/alpha");
  EXPECT_TRUE((*a)->Cat().Tables().empty());
  EXPECT_TRUE(fs::is_directory(root.path + "/dbs/alpha/wal"));
  EXPECT_TRUE(fs::is_directory(root.path + "/dbs/alpha/data"));
  EXPECT_EQ(m->Open("alpha")->get(), a->get());  // one DB for every session

  auto t = (*a)->Cat().CreateTable("m", false, 0, {floatCol("v")});
  ASSERT_OK(t);
  ASSERT_OK((*a)->Store().Append({t->ID, "e", 1000, false, {{t->Channels[0].ID, record::Value::OfF64(1)}}}));

  ASSERT_OK(m->Drop("alpha"));
  EXPECT_FALSE(fs::exists(root.path + "/dbs/alpha"));
  EXPECT_EQ(*m->List(), (std::vector<std::string>{"beta"}));
  EXPECT_TRUE(m->Open("alpha").error().Is(ErrNoDB));
  EXPECT_TRUE(m->Drop("alpha").Is(ErrNoDB));
  // A session still holding the dropped database fails on its store.
  EXPECT_FALSE((*a)->Store().Append({t->ID, "e", 2000, false, {{t->Channels[0].ID, record::Value::OfF64(2)}}}).ok());

  // Created again under the same name, it is a new, empty database.
  ASSERT_OK(m->Create("alpha"));
  auto again = m->Open("alpha");
  ASSERT_OK(again);
  EXPECT_NE(again->get(), a->get());
  EXPECT_TRUE((*again)->Cat().Tables().empty());
}

// Side state kept outside a database by its serial: every open of a database gets a serial no
// other open database had, and closing or dropping one runs the close hooks with its serial.
struct closedSerials {
  std::mutex mu;
  std::vector<uint64_t> v;  // guarded by mu
};
closedSerials& closed() {
  static closedSerials c;
  return c;
}

TEST(ManagerDatabases, SerialsAreNeverReusedAndCloseHooksSeeThem) {
  // The hook stays for the tests after this one, whose databases may close on other threads.
  AddCloseHook([](uint64_t serial) {
    std::lock_guard l(closed().mu);
    closed().v.push_back(serial);
  });
  auto ran = [](uint64_t serial) {
    std::lock_guard l(closed().mu);
    return std::find(closed().v.begin(), closed().v.end(), serial) != closed().v.end();
  };
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("a"));
  ASSERT_OK(m->Create("b"));
  uint64_t a1 = (*m->Open("a"))->Serial();
  uint64_t b1 = (*m->Open("b"))->Serial();
  EXPECT_NE(a1, b1);
  EXPECT_EQ((*m->Open("a"))->Serial(), a1);  // the same open database

  ASSERT_OK(m->Drop("a"));
  EXPECT_TRUE(ran(a1));
  EXPECT_FALSE(ran(b1));
  ASSERT_OK(m->Create("a"));
  uint64_t a2 = (*m->Open("a"))->Serial();
  EXPECT_NE(a2, a1);
  EXPECT_NE(a2, b1);

  ASSERT_OK(m->Close());
  EXPECT_TRUE(ran(b1));
  EXPECT_TRUE(ran(a2));
  uint64_t a3 = (*m->Open("a"))->Serial();  // opened again after the close
  EXPECT_FALSE(a3 == a1 || a3 == a2 || a3 == b1);
}

// A database dropped and created again under its name never hands out a sync epoch that a
// database of that name had: a follower holding (epoch, seq) of the old one must see a new
// epoch and resync. Also when the node restarts in between, or the old database was not open
// when it was dropped, or its catalog could not be read.
TEST(ManagerDatabases, SyncEpochsNeverRepeatAcrossDropAndCreate) {
  struct scenario {
    const char* name;
    bool restartBeforeDrop;  // the old database is not open when it is dropped
    bool restartAfterDrop;   // the floor must come from sync-epochs.json
    bool corruptCatalog;     // the old catalog cannot be read at the drop
  };
  const scenario cases[] = {
      {"open at drop", false, false, false},
      {"restart after drop", false, true, false},
      {"closed at drop", true, false, false},
      {"closed at drop, restart", true, true, false},
      {"unreadable catalog", true, true, true},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    tempRoot root;
    auto m = mustManager(root.path);
    catalog::TableSpec synced;
    synced.Sync = true;
    ASSERT_OK(m->Create("feed"));
    int64_t oldTop = 0;
    {
      auto db = m->Open("feed");
      ASSERT_OK(db);
      for (const char* t : {"a", "b", "c"}) {
        auto tab = (*db)->Cat().CreateTableSpec(t, synced, {floatCol("v")});
        ASSERT_OK(tab);
        oldTop = std::max(oldTop, tab->SyncEpoch);
      }
      ASSERT_OK((*db)->Cat().BumpSyncEpoch("c"));  // what TRUNCATE does
      oldTop = (*db)->Cat().TableByName("c")->SyncEpoch;
      ASSERT_OK((*db)->Cat().DropTable("c"));  // its epoch is gone from the file
    }
    if (c.restartBeforeDrop) {
      m.reset();
      m = mustManager(root.path);
    }
    if (c.corruptCatalog) writeAll(root.path + "/dbs/feed/catalog.json", "{");
    ASSERT_OK(m->Drop("feed"));
    if (c.restartAfterDrop) {
      m.reset();
      m = mustManager(root.path);
    }
    ASSERT_OK(m->Create("feed"));
    auto db = m->Open("feed");
    ASSERT_OK(db);
    auto a = (*db)->Cat().CreateTableSpec("a", synced, {floatCol("v")});
    ASSERT_OK(a);
    EXPECT_GT(a->SyncEpoch, oldTop);

    // The raised top is the new catalog's own once saved: it survives without the node file.
    m.reset();
    fs::remove(root.path + "/sync-epochs.json");
    m = mustManager(root.path);
    auto b = (*m->Open("feed"))->Cat().CreateTableSpec("b", synced, {floatCol("v")});
    ASSERT_OK(b);
    EXPECT_GT(b->SyncEpoch, oldTop);
  }
}

TEST(ManagerDatabases, AMalformedEpochFileIsRefusedAtStart) {
  tempRoot root;
  for (const char* text : {"[1]", "{\"feed\": \"7\"}", "{\"feed\": -1}", "{"}) {
    SCOPED_TRACE(text);
    writeAll(root.path + "/sync-epochs.json", text);
    auto m = NewManager(root.path, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message().find("sync-epochs.json"), std::string::npos) << m.error().message();
  }
  // A database without synced tables leaves no file behind when dropped.
  fs::remove(root.path + "/sync-epochs.json");
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("plain"));
  ASSERT_OK(m->Open("plain"));
  ASSERT_OK(m->Drop("plain"));
  EXPECT_FALSE(fs::exists(root.path + "/sync-epochs.json"));
}

TEST(ManagerDatabases, ReopenAfterCloseKeepsRowsAndSchema) {
  tempRoot root;
  uint32_t table = 0, ch = 0;
  {
    auto m = mustManager(root.path);
    ASSERT_OK(m->Create("d"));
    auto db = *m->Open("d");
    auto t = db->Cat().CreateTable("m", false, 0, {floatCol("v")});
    ASSERT_OK(t);
    table = t->ID;
    ch = t->Channels[0].ID;
    ASSERT_OK(db->Store().Append({table, "e", 1000, false, {{ch, record::Value::OfF64(7)}}}));
    ASSERT_OK(m->Close());
    // Close sets no closed state: the database opens again (a new DB, replayed).
    auto back = m->Open("d");
    ASSERT_OK(back);
    EXPECT_NE(back->get(), db.get());
  }
  auto m = mustManager(root.path);
  auto db = m->Open("d");
  ASSERT_OK(db);
  ASSERT_TRUE((*db)->Cat().TableByName("m").has_value());
  auto got = (*db)->Store().Latest(table, ch, "e", 5000);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Val.F64, 7);
}

// An operator told that a database does not open must learn which file to restore: the error
// names it relative to the data root.
TEST(ManagerDatabases, OpenErrorsNameTheFileBelowTheRoot) {
  tempRoot root;
  std::string pack;
  {
    auto m = mustManager(root.path);
    ASSERT_OK(m->Create("d"));
    auto db = *m->Open("d");
    auto t = db->Cat().CreateTable("m", false, 0, {floatCol("v")});
    ASSERT_OK(t);
    ASSERT_OK(db->Store().Append({t->ID, "e", 1000, false, {{t->Channels[0].ID, record::Value::OfF64(7)}}}));
    ASSERT_OK(db->Store().MergeNow());
    ASSERT_OK(m->Close());
  }
  for (const auto& e : fs::recursive_directory_iterator(root.path + "/dbs/d/data")) {
    if (e.path().filename() == "pack.seg") pack = e.path().string();
  }
  ASSERT_FALSE(pack.empty());
  const std::string relPack = pack.substr(root.path.size() + 1);
  ASSERT_TRUE(relPack.starts_with("dbs/d/data/t"));
  const std::string catalog = root.path + "/dbs/d/catalog.json";
  const std::string goodCatalog = readAll(catalog);
  const std::string goodPack = readAll(pack);
  struct Case {
    const char* what;
    std::string file;  // written with text
    std::string text;
    std::string named;  // the path the message begins with or holds
  };
  const Case cases[] = {
      {"corrupt pack", pack, "not a pack file at all", relPack},
      {"unknown column type", catalog,
       R"({"tables":[{"id":1,"name":"m","channels":[{"id":1,"name":"v","type":"float"}]}]})",
       "dbs/d/catalog.json"},
      {"not a catalog", catalog, "[1]", "dbs/d/catalog.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(catalog, goodCatalog);
    writeAll(pack, goodPack);
    writeAll(c.file, c.text);
    auto m = mustManager(root.path);
    auto db = m->Open("d");
    ASSERT_FALSE(db.has_value());
    const std::string& msg = db.error().message();
    EXPECT_NE(msg.find(c.named), std::string::npos) << msg;
    EXPECT_EQ(msg.find(root.path), std::string::npos) << msg;  // relative to the root
  }
}

TEST(ManagerDatabases, TheRevisionJournalIsLoadedAndAFaultyOneFailsTheOpen) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("d"));
  {
    auto db = *m->Open("d");
    EXPECT_TRUE(db->Rev().List().empty());
    ASSERT_OK(db->Rev().RecordManual({0, "CREATE TABLE t (v float64)", "", false, "", 0, "ada"}));
    ASSERT_OK(m->Close());
  }
  auto db = m->Open("d");
  ASSERT_OK(db);
  auto entries = (*db)->Rev().List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].AppliedBy, "ada");
  ASSERT_OK(m->Close());

  writeAll(root.path + "/dbs/d/revisions.json", "");  // corrupt
  auto bad = m->Open("d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("revision: ", 0), 0u) << bad.error().message();
  EXPECT_TRUE(m->openSnapshot().empty());
  // The store the failed open made was closed again: a fixed journal opens the database.
  writeAll(root.path + "/dbs/d/revisions.json", "[]");
  EXPECT_OK(m->Open("d"));
}

TEST(ManagerDatabases, CloseClosesEveryDatabaseAndReturnsTheFirstFailure) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("a"));
  ASSERT_OK(m->Create("b"));
  auto a = *m->Open("a");
  auto b = *m->Open("b");
  ASSERT_OK(a->Store().Close());  // a's close in Close fails
  Error err = m->Close();
  EXPECT_TRUE(err.Is(wal::ErrClosed)) << err.message();
  EXPECT_TRUE(b->Store().Close().Is(wal::ErrClosed));  // b was closed all the same
  EXPECT_TRUE(m->openSnapshot().empty());
}

TEST(ManagerDatabases, ConcurrentOpensShareOneDatabase) {
  tempRoot root;
  auto m = mustManager(root.path);
  const std::vector<std::string> names = {"n0", "n1", "n2", "n3"};
  for (const auto& n : names) ASSERT_OK(m->Create(n));
  std::vector<std::vector<DB*>> seen(8, std::vector<DB*>(names.size()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; round++) {
        for (size_t k = 0; k < names.size(); k++) {
          auto db = m->Open(names[(k + size_t(i)) % names.size()]);
          ASSERT_OK(db);
          DB*& slot = seen[size_t(i)][(k + size_t(i)) % names.size()];
          if (slot == nullptr) slot = db->get();
          EXPECT_EQ(slot, db->get());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < names.size(); k++) {
    for (int i = 1; i < 8; i++) EXPECT_EQ(seen[size_t(i)][k], seen[0][k]);
  }
  EXPECT_EQ(m->openSnapshot().size(), names.size());
}

TEST(ManagerDurability, SwitchesTheLogModeAndSurvivesAReopen) {
  tempRoot root;
  std::string dir = root.path + "/dbs/d";
  {
    auto m = mustManager(root.path);
    ASSERT_OK(m->Create("d"));
    auto db = *m->Open("d");
    EXPECT_EQ(db->Durability(), "strict");
    EXPECT_FALSE(db->Store().Async());
    ASSERT_OK(db->SetDurability(true));
    EXPECT_EQ(db->Durability(), "relaxed");
    EXPECT_TRUE(db->Store().Async());
    EXPECT_EQ(readAll(dir + "/settings.json"), "{\n  \"durability\": \"relaxed\"\n}");
    EXPECT_EQ(fs::status(dir + "/settings.json").permissions() & fs::perms::all, fs::perms(0644));
  }
  {
    auto m = mustManager(root.path);
    auto db = *m->Open("d");
    EXPECT_EQ(db->Durability(), "relaxed");
    EXPECT_TRUE(db->Store().Async());
    ASSERT_OK(db->SetDurability(false));
    EXPECT_EQ(readAll(dir + "/settings.json"), "{\n  \"durability\": \"strict\"\n}");
  }
  auto m = mustManager(root.path);
  EXPECT_EQ((*m->Open("d"))->Durability(), "strict");
}

TEST(ManagerDurability, OnlyExactlyRelaxedIsRelaxed) {
  struct Case {
    const char* file;  // null: no settings.json
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "strict"},
      {"{\"durability\":\"relaxed\"}", "relaxed"},
      {"{\"durability\":\"RELAXED\"}", "strict"},
      {"{}", "strict"},
      {"{\"durability\":\"strict\"}", "strict"},
      {"{\"durability\":1}", "strict"},
      {"[\"relaxed\"]", "strict"},
      {"{\"durability\":", "strict"},
      {"", "strict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    tempRoot root;
    auto m = mustManager(root.path);
    ASSERT_OK(m->Create("d"));
    if (c.file != nullptr) writeAll(root.path + "/dbs/d/settings.json", c.file);
    auto db = m->Open("d");
    ASSERT_OK(db);
    EXPECT_EQ((*db)->Durability(), c.want);
  }
}

TEST(ManagerDurability, AFailedSaveChangesNothing) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("d"));
  auto db = *m->Open("d");
  // A directory where the temporary file must go makes the save fail.
  fs::create_directories(root.path + "/dbs/d/settings.json.tmp/x");
  EXPECT_FALSE(db->SetDurability(true).ok());
  EXPECT_EQ(db->Durability(), "strict");
  EXPECT_FALSE(fs::exists(root.path + "/dbs/d/settings.json"));
}

TEST(ManagerDurability, ADroppedDatabaseIsNotBroughtBack) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("d"));
  auto db = *m->Open("d");
  ASSERT_OK(m->Drop("d"));
  EXPECT_FALSE(db->SetDurability(true).ok());
  EXPECT_FALSE(m->Exists("d"));
  EXPECT_TRUE(m->List()->empty());
}

TEST(ManagerDurability, ConcurrentSwitchesLeaveFileAndStoreAgreeing) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("d"));
  auto db = *m->Open("d");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; k++) EXPECT_OK(db->SetDurability((i + k) % 2 == 0));
    });
  }
  for (auto& t : threads) t.join();
  std::string file = readAll(root.path + "/dbs/d/settings.json");
  EXPECT_EQ(file, "{\n  \"durability\": \"" + db->Durability() + "\"\n}");
}

// Makes d with table "keep" (and returns its id) and an empty catalog otherwise.
uint32_t makeDBWithTable(Manager& m) {
  EXPECT_OK(m.Create("d"));
  auto db = *m.Open("d");
  auto t = db->Cat().CreateTable("keep", false, 0, {floatCol("v")});
  EXPECT_OK(t);
  EXPECT_OK(m.Close());
  return t->ID;
}

TEST(ManagerSweep, RemovesStorageOfTablesTheCatalogDoesNotHold) {
  tempRoot root;
  auto m = mustManager(root.path);
  uint32_t keep = makeDBWithTable(*m);
  ASSERT_NE(keep, 5u);
  std::string dir = root.path + "/dbs/d";
  const std::string keepName = "t" + std::to_string(keep);
  for (const char* sub : {"data", "snapshots", "unique"}) {
    for (std::string name : {std::string("t5"), std::string("t5.bak"), std::string("t05"),
                             std::string("t4294967296"), keepName}) {
      writeAll(fmt::format("{}/{}/{}/f", dir, sub, name), "x");
    }
  }
  writeAll(dir + "/data/t6", "a file, not a table directory");
  auto db = m->Open("d");
  ASSERT_OK(db);
  for (const char* sub : {"data", "snapshots", "unique"}) {
    SCOPED_TRACE(sub);
    EXPECT_FALSE(fs::exists(fmt::format("{}/{}/t5", dir, sub)));
    for (std::string name : {std::string("t5.bak"), std::string("t05"), std::string("t4294967296"), keepName}) {
      EXPECT_TRUE(fs::exists(fmt::format("{}/{}/{}/f", dir, sub, name))) << name;
    }
  }
  EXPECT_TRUE(fs::exists(dir + "/data/t6"));
}

TEST(ManagerSweep, MissingCatalogWithTableStorageIsRefusedNotSwept) {
  for (const char* sub : {"data", "snapshots", "unique"}) {
    SCOPED_TRACE(sub);
    tempRoot root;
    auto m = mustManager(root.path);
    makeDBWithTable(*m);
    std::string dir = root.path + "/dbs/d";
    writeAll(fmt::format("{}/{}/t1/p1/f", dir, sub), "rows");
    fs::remove(dir + "/catalog.json");
    auto db = m->Open("d");
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().message().find("dbm: database \"d\" has no catalog.json but"), std::string::npos)
        << db.error().message();
    EXPECT_EQ(readAll(fmt::format("{}/{}/t1/p1/f", dir, sub)), "rows");
    EXPECT_TRUE(m->openSnapshot().empty());  // nothing kept of the failed open
  }
}

TEST(ManagerSweep, MissingCatalogWithoutTableStorageOpensEmpty) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("d"));
  std::string dir = root.path + "/dbs/d";
  fs::create_directories(dir + "/data/t5.restoring");  // not a table directory
  auto db = m->Open("d");
  ASSERT_OK(db);
  EXPECT_TRUE((*db)->Cat().Tables().empty());
}

TEST(ManagerFoldHook, RunsWithoutTheManagerMutex) {
  tempRoot root;
  auto m = mustManager(root.path);
  ASSERT_OK(m->Create("d"));
  auto db = *m->Open("d");
  auto t = db->Cat().CreateTable("m", false, 0, {floatCol("v")});
  ASSERT_OK(t);
  ASSERT_OK(db->Store().Append({t->ID, "e", 1000, false, {{t->Channels[0].ID, record::Value::OfF64(1)}}}));
  // Close, Drop and Open hold the manager mutex while a store waits for its merge; the merge's
  // fold hook must not wait for that mutex.
  std::lock_guard held(ManagerTesting::mu(*m));
  EXPECT_OK(db->Store().MergeNow());
  EXPECT_TRUE(db->Store().options().BeforeFold != nullptr);
}

}  // namespace
}  // namespace vorn::dbm
