// Snapshots of rows tables end to end: SNAPSHOT, SHOW SNAPSHOTS, RESTORE and DROP SNAPSHOT in
// psql against the real executable, the snapshot's files sharing inodes with the live ones, the
// automatic snapshots four restores leave, the refusals, DROP TABLE taking the snapshots with
// it, and the revisions found in the data root after a shut-down.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using e2e::kPsql;
namespace fs = std::filesystem;


// Runs each test against its own node on a prepared root that holds the database d1. The helpers
// read both sides of that node: psql output for what it answers, and files under the root for what
// it has stored.
class RowsSnapshotTest : public e2e::NodeTest {
 protected:
  RowsSnapshotTest() : NodeTest("vorn_e2e_rows_snap") {}
  void SetUp() override {
    NodeTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only, so without this test
    // the set-up would carry on with a half-made fixture.
    if (HasFatalFailure()) return;
    if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", root_, pgPort_));
    node_ = testing::NodeProcess::Start(bin_, {"-config", conf_});
    ASSERT_NE(node_, nullptr);
    // psql may connect only once the port is open, so set-up ends when the node has reported its
    // listener.
    ASSERT_TRUE(node_->WaitForStderr("pg-wire listening:")) << node_->Stderr();
  }
  // The ids a rows INSERT answered.
  std::vector<std::string> insert(const std::string& sql) {
    std::vector<std::string> ids;
    std::string text = psqlOut({sql});
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      // psql prints the command tag along with the ids; a line counts as an id by its length of 32
      // alone. Callers check the number of ids before they index into the result.
      if (line.size() == 32) ids.push_back(line);
      at = nl + 1;
    }
    return ids;
  }
  std::string dbDir() const { return root_ + "/dbs/d1"; }
  // Reads the catalog from disk while the node is running, so the table must exist at the time of
  // the call. A name that is not found fails the test and yields 0; EXPECT is used because ASSERT
  // cannot return from a function with a result.
  uint32_t tableID(const std::string& name) {
    auto cat = catalog::Catalog::Load(dbDir() + "/catalog.json");
    EXPECT_OK(cat);
    auto t = (*cat)->TableByName(name);
    EXPECT_TRUE(t.has_value()) << name;
    return t.has_value() ? t->ID : 0;
  }
};

// A closing newline adds no empty element: "a\nb\n" gives two lines and empty text gives none, so
// size() can be compared with a row count.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  for (size_t at = 0; at < s.size();) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

TEST_F(RowsSnapshotTest, SnapshotRestoreAndDropThroughPsql) {
  psqlOut({"CREATE ROWS TABLE notes (body text)", "CREATE TABLE series (v DOUBLE)"});
  std::vector<std::string> kept = insert("INSERT INTO notes (body) VALUES ('a'), ('b'), ('c')");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(psqlOut({"SNAPSHOT notes AS s1 NOTE 'first cut'"}), "s1\n");
  const uint32_t id = tableID("notes");

  // Every file of the snapshot is another name of a live file.
  const std::string snap = fmt::format("{}/snapshots/t{}/s1/data", dbDir(), id);
  int linked = 0;
  for (const auto& e : fs::recursive_directory_iterator(snap)) {
    if (!e.is_regular_file()) continue;
    struct stat a, b;
    ASSERT_EQ(::stat(e.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(fmt::format("{}/data/t{}/{}", dbDir(), id, fs::relative(e.path(), snap).string()).c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << e.path();
    // Counted so that an empty snapshot directory, where the loop compares nothing, cannot pass.
    linked++;
  }
  EXPECT_GT(linked, 0);

  std::vector<std::string> later = insert("INSERT INTO notes (body) VALUES ('d'), ('e')");
  ASSERT_EQ(later.size(), 2u);
  psqlOut({fmt::format("UPDATE notes SET body = 'z' WHERE vid = '{}'", later[0])});
  std::vector<std::string> listed = lines(psqlOut({"SHOW SNAPSHOTS FROM notes"}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].starts_with("s1|first cut|")) << listed[0];
  EXPECT_TRUE(listed[0].ends_with("|admin")) << listed[0];

  EXPECT_EQ(psqlOut({"RESTORE notes TO s1"}), "RESTORE\n");
  // UPDATE serves as the existence probe: it must fail for a row written after s1 and report one
  // row for a row that s1 holds.
  auto gone = psql({fmt::format("UPDATE notes SET body = 'y' WHERE vid = '{}'", later[1])});
  EXPECT_NE(gone.Status, 0) << "a row written after the snapshot survived the restore";
  EXPECT_EQ(psqlOut({fmt::format("UPDATE notes SET body = 'y' WHERE vid = '{}'", kept[0])}), "UPDATE 1\n");

  // With the restore above this makes four, yet just three automatic snapshots may be listed
  // afterwards.
  for (int i = 0; i < 3; i++) EXPECT_EQ(psqlOut({"RESTORE notes TO s1"}), "RESTORE\n");
  int automatic = 0;
  for (const std::string& l : lines(psqlOut({"SHOW SNAPSHOTS FROM notes"}))) {
    if (l.starts_with("v_pre_restore_")) {
      automatic++;
      EXPECT_NE(l.find("|before restore to s1|"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(automatic, 3);

  struct refusal {
    std::string sql, want;
  };
  const std::vector<refusal> refusals = {
      {"RESTORE notes TO a$b", "dbm: invalid snapshot name \"a$b\" — lowercase letters, digits, - and _"},
      {"DROP SNAPSHOT a$b FROM notes", "dbm: invalid snapshot name \"a$b\""},
      {fmt::format("SNAPSHOT notes AS {}", std::string(65, 'x')), "dbm: invalid snapshot name"},
      {"RESTORE notes TO missing", "dbm: no snapshot \"missing\" of \"notes\""},
      {"SNAPSHOT notes AS s1", "dbm: snapshot \"s1\" of \"notes\" already exists"},
      {"SNAPSHOT series", "dbm: \"series\" is a timeseries table; snapshots are for rows tables"},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.sql);
    auto got = psql({r.sql});
    EXPECT_NE(got.Status, 0);
    // Matched as a substring, so an entry may give only the start of the message.
    EXPECT_NE(got.Stderr.find(r.want), std::string::npos) << got.Stderr;
  }
  // Four are s1 and the three automatic ones. The refused RESTOREs are covered too, since a
  // restore that goes ahead leaves a snapshot of its own.
  EXPECT_EQ(lines(psqlOut({"SHOW SNAPSHOTS FROM notes"})).size(), 4u) << "a refusal took a snapshot";

  EXPECT_EQ(psqlOut({"DROP SNAPSHOT s1 FROM notes"}), "DROP SNAPSHOT\n");
  for (const std::string& l : lines(psqlOut({"SHOW SNAPSHOTS FROM notes"}))) EXPECT_FALSE(l.starts_with("s1|")) << l;
  std::vector<std::string> fresh = insert("INSERT INTO notes (body) VALUES ('f')");
  ASSERT_EQ(fresh.size(), 1u);

  // DROP TABLE takes the table's snapshots with it.
  psqlOut({"CREATE ROWS TABLE scratch (body text)", "SNAPSHOT scratch AS one"});
  // The id is looked up before the drop, while the catalog still has the name; the directory check
  // after it keeps the later absence from passing trivially.
  const uint32_t scratch = tableID("scratch");
  ASSERT_TRUE(fs::exists(fmt::format("{}/snapshots/t{}/one", dbDir(), scratch)));
  psqlOut({"DROP TABLE scratch"});
  EXPECT_FALSE(fs::exists(fmt::format("{}/snapshots/t{}", dbDir(), scratch)));

  // The row written after the restores drew a revision above every earlier one (the rows
  // before the first restore reached 6).
  node_->Signal(SIGTERM);
  // The node must have exited before this process opens the same root through its own manager.
  ASSERT_EQ(node_->Wait(), 0) << node_->Stderr();
  node_.reset();
  ASSERT_OK_AND_ASSIGN(auto mgr, dbm::NewManager(root_, engine::Options{}));
  ASSERT_OK_AND_ASSIGN(auto db, mgr->Open("d1"));
  auto t = *db->Cat().TableByName("notes");
  auto rev = t.Channel("v_rev");
  ASSERT_TRUE(rev.has_value());
  ASSERT_OK_AND_ASSIGN(auto got, db->Store().Latest(t.ID, rev->ID, fresh[0], std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(got.has_value());
  // Three inserts, two more and one update make the 6. Had a restore set the counter back to the
  // snapshot's 3, this row would have drawn 4 and failed here.
  EXPECT_GT(got->Val.I64, 6);
  db.reset();
  EXPECT_OK(mgr->Close());
}

}  // namespace
}  // namespace vorn
