// Table packages between two data roots: EXPORT on one node, ATTACH, DETACH and SHOW
// PARTITIONS on another, the rights and path refusals, the undo of an attach that would break
// a unique constraint, and the revisions and resync horizon after ATTACH and DETACH.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "bulk/bulk.h"
#include "bulk/bulk_testing.h"
#include "bundle/bundle.h"
#include "dbm/dbm.h"
#include "fsutil/fsutil.h"
#include "rows/rows.h"
#include "testing/sql/sql.h"

namespace vorn::bulk {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using vorn::testing::TempDir;
using testing::testRoot;

// Each test starts with two freshly opened roots, and packages travel between them as plain files
// in files_. The usual path is makePlaces, which creates the table on both roots but fills only A,
// then exportTo on A, then an ATTACH statement on B. Statements go in as text and are mostly
// checked through the answer string: the tag, then one line per row with cells split by "|", or
// "ERR " and the message. Where the text does not show enough, tests read the catalog entry, the
// stored columns or the disk directly.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.open();
    b_.open();
  }
  void TearDown() override {
    a_.close();
    b_.close();
  }
  // Only builds a path and creates nothing: Refusals relies on this for the source file that must
  // be missing. The directory lies outside both data roots, as EXPORT and ATTACH refuse paths
  // inside their own root.
  std::string pkg(std::string_view name) const { return files_.File(name); }

  // Table "places" with the same columns on both roots; A holds three rows.
  void makePlaces(std::string_view extra = "") {
    // extra lands inside the parentheses right after the last column, so it must bring its own
    // comma: ", UNIQUE (name)" ends the statement with "note text, UNIQUE (name))".
    std::string ddl = fmt::format("CREATE ROWS TABLE places (name text, score float64, note text{})", extra);
    ASSERT_EQ(a_.answer(ddl), "CREATE TABLE");
    ASSERT_EQ(b_.answer(ddl), "CREATE TABLE");
    // note gets no value in any row, so it has no sealed run. The export tests depend on this one
    // column that is listed without a file.
    ASSERT_THAT(a_.answer("INSERT INTO places (name, score) VALUES ('ankara', 1.5), ('bursa', 2), ('izmir', 3)"),
                StartsWith("INSERT 0 3"));
  }
  void exportTo(const std::string& path) {
    // Only the tag is compared, since the row after it holds the path and a size that varies. A
    // refusal starts with "ERR " and fails here, but a failed ASSERT leaves just this helper, not
    // the calling test.
    ASSERT_EQ(a_.answer(fmt::format("EXPORT TABLE places TO '{}'", path)).substr(0, 12), "EXPORT TABLE");
  }

  TempDir files_{"bulk_files"};
  testRoot a_, b_;
};

TEST_F(PackageTest, ExportListsEveryColumnAndFilesOnlyThoseWithData) {
  makePlaces();
  // run gives the typed result instead of text, so the cells can be read as a string and two
  // integers.
  auto res = a_.run(a_.admin, fmt::format("EXPORT TABLE places TO '{}'", pkg("p.vpkg")));
  ASSERT_OK(res);
  ASSERT_EQ(res->Rows.size(), 1u);
  EXPECT_EQ(res->Tag, "EXPORT TABLE");
  EXPECT_EQ(std::get<std::string>(res->Rows[0][0]), pkg("p.vpkg"));
  // The bytes cell comes from a stat of the finished package, so it must equal the size on disk.
  EXPECT_EQ(std::get<int64_t>(res->Rows[0][1]), vorn::testing::FileSize(pkg("p.vpkg")));
  // The count is of files written, not of manifest channels: five columns are listed, but note has
  // no file, which leaves four.
  EXPECT_EQ(std::get<int64_t>(res->Rows[0][2]), 4) << "name, score, v_rev, v_deleted";

  TempDir out{"bulk_unpacked"};
  ASSERT_OK_AND_ASSIGN(bundle::Manifest m, bundle::Unpack(pkg("p.vpkg"), out.path()));
  EXPECT_EQ(m.Table, "places");
  EXPECT_EQ(m.Kind, "rows");
  std::vector<std::string> cols;
  for (const auto& c : m.Channels) cols.push_back(c.Name + ":" + c.Type + ":" + c.File);
  // The manifest follows the table's channel order, with the two system columns last. An empty
  // third field marks a column without data, which ATTACH skips. Files are named after the column,
  // not after the exporter's column id.
  EXPECT_THAT(cols, ElementsAre("name:string:c_name.seg", "score:float64:c_score.seg", "note:string:",
                                "v_rev:int64:c_v_rev.seg", "v_deleted:bool:c_v_deleted.seg"));
  EXPECT_FALSE(fsutil::PathExists(pkg("p.vpkg.tmp")));
}

TEST_F(PackageTest, AttachDetachAndPartIds) {
  makePlaces();
  exportTo(pkg("p.vpkg"));
  auto attach = [&](std::string_view name) {
    return b_.answer(fmt::format("ATTACH PARTITION places AS '{}' FROM '{}'", name, pkg("p.vpkg")));
  };
  // B starts empty, so the rows seen after the attach can only come from the package.
  EXPECT_EQ(b_.rowCount("places"), 0u);
  // The first package of a table gets the base id, 1000000.
  EXPECT_EQ(attach("p1"), "ATTACH PARTITION\np1|1000000");
  EXPECT_THAT(b_.names("places"), ElementsAre("ankara", "bursa", "izmir"));
  // The refused duplicate must not use up an id: the next attach gets 1000001, not 1000002. The
  // same package may be attached under a second name because this table has no unique constraint.
  EXPECT_EQ(attach("p1"), "ERR catalog: partition \"p1\" already attached to \"places\"");
  EXPECT_EQ(attach("p2"), "ATTACH PARTITION\np2|1000001");
  // A plain user may list packages, as SHOW PARTITIONS checks no rights.
  EXPECT_EQ(b_.answer("SHOW PARTITIONS FROM places", &b_.user), "SHOW\np1|1000000\np2|1000001");
  EXPECT_EQ(b_.answer("EXPORT TABLE places TO '" + pkg("again.vpkg") + "'"),
            "ERR sql: \"places\" carries attached packages — export runs on a producer table only");
  // The owner may detach without being an administrator, because DETACH touches no file named by
  // the client.
  EXPECT_EQ(b_.answer("DETACH PARTITION places 'p2'", &b_.owner), "DETACH PARTITION");
  // Detaching p2 freed 1000001 and p3 takes it. A part id therefore does not identify one package
  // for good; the name does, which is why p2 is not found next although its old id is in use.
  EXPECT_EQ(attach("p3"), "ATTACH PARTITION\np3|1000001");
  EXPECT_EQ(b_.answer("DETACH PARTITION places 'p2'"), "ERR catalog: no partition \"p2\" on \"places\"");
  EXPECT_EQ(b_.answer("DETACH PARTITION places 'p1'"), "DETACH PARTITION");
  EXPECT_EQ(b_.answer("DETACH PARTITION places 'p3'"), "DETACH PARTITION");
  EXPECT_EQ(b_.rowCount("places"), 0u);
  EXPECT_EQ(b_.answer("SHOW PARTITIONS FROM places"), "SHOW");
  EXPECT_TRUE(b_.table("places").Attached.empty());
}

// A package moves to a node that numbered the table and its columns otherwise: the columns
// are matched by name and type, whatever the ids and the declared order.
TEST_F(PackageTest, AttachMapsTableAndColumnIdsByName) {
  ASSERT_EQ(a_.answer("CREATE ROWS TABLE places (name text, score float64, note text)"), "CREATE TABLE");
  ASSERT_THAT(a_.answer("INSERT INTO places (name, score) VALUES ('ankara', 1.5), ('bursa', 2), ('izmir', 3)"),
              StartsWith("INSERT 0 3"));
  // Three extra tables move B's numbering on, so that places gets a different table id there.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(b_.answer(fmt::format("CREATE ROWS TABLE before{} (x text)", i)), "CREATE TABLE");
  }
  ASSERT_EQ(b_.answer("CREATE ROWS TABLE places (note text, extra int, score float64, name text)"), "CREATE TABLE");
  const catalog::Table ta = a_.table("places"), tb = b_.table("places");
  // These checks guard the test itself: with equal ids the attach would work even if no id were
  // rewritten.
  ASSERT_NE(ta.ID, tb.ID);
  ASSERT_NE(ta.Channel("name")->ID, tb.Channel("name")->ID);
  ASSERT_NE(ta.Channel("score")->ID, tb.Channel("score")->ID);

  exportTo(pkg("p.vpkg"));
  EXPECT_EQ(b_.answer(fmt::format("ATTACH PARTITION places AS 'p' FROM '{}'", pkg("p.vpkg"))),
            "ATTACH PARTITION\np|1000000");
  EXPECT_THAT(b_.names("places"), ElementsAre("ankara", "bursa", "izmir"));
  std::vector<double> scores;
  for (const auto& [id, v] : b_.column("places", "score")) scores.push_back(v.F64);
  // The values come in row id order, so they are sorted to keep the check independent of the ids.
  std::sort(scores.begin(), scores.end());
  EXPECT_THAT(scores, ElementsAre(1.5, 2.0, 3.0));
  // The package has no file for extra, so the attached rows have no value there.
  EXPECT_TRUE(b_.column("places", "extra").empty());
  EXPECT_EQ(b_.answer("SELECT count(*) FROM places"), "SELECT 1\n3");
  EXPECT_EQ(b_.answer("SELECT score FROM places WHERE name = 'bursa'"), "SELECT 1\n2");
  // The package itself keeps the exporter's ids: it attaches again, to another table too.
  ASSERT_EQ(b_.answer("CREATE ROWS TABLE copy (name text, score float64)"), "CREATE TABLE");
  // copy has no note column, yet the attach works: a manifest entry without a file is skipped
  // before its name is looked up. The id is 1000000 again because ids are counted per table.
  EXPECT_EQ(b_.answer(fmt::format("ATTACH PARTITION copy AS 'p' FROM '{}'", pkg("p.vpkg"))),
            "ATTACH PARTITION\np|1000000");
  EXPECT_THAT(b_.names("copy"), ElementsAre("ankara", "bursa", "izmir"));
}

TEST_F(PackageTest, AttachAndDetachRaiseTheResyncHorizonAndRevisions) {
  makePlaces();
  // A's rows have revisions far above B's: B's next write must still come above them.
  const std::string izmir = a_.column("places", "name").rbegin()->first;
  ASSERT_EQ(a_.column("places", "name").rbegin()->second.Str, "izmir");
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(a_.answer(fmt::format("UPDATE places SET score = {} WHERE vid = '{}'", i, izmir)), "UPDATE 1");
  }
  exportTo(pkg("p.vpkg"));
  ASSERT_THAT(b_.answer("INSERT INTO places (name) VALUES ('local')"), StartsWith("INSERT 0 1"));
  // ATTACH sets the horizon to one above the highest revision held or handed out before it. If
  // that was 7, the horizon becomes 8, so it must be greater than the value taken here.
  const int64_t heldBefore = b_.topRev("places");
  EXPECT_THAT(b_.answer(fmt::format("ATTACH PARTITION places AS 'p' FROM '{}'", pkg("p.vpkg"))),
              StartsWith("ATTACH PARTITION"));
  const int64_t afterAttach = b_.table("places").VacuumRev;
  EXPECT_GT(afterAttach, heldBefore) << "a follower's cursor at B's old top is below the horizon";

  ASSERT_THAT(b_.answer("INSERT INTO places (name) VALUES ('later')"), StartsWith("INSERT 0 1"));
  // Stays 0 if the row is not found, and the comparison below then fails. Name and revision are
  // separate columns, joined here by row id.
  int64_t later = 0;
  auto revs = b_.column("places", "v_rev");
  for (const auto& [id, v] : b_.column("places", "name")) {
    if (v.Str == "later") later = revs[id].I64;
  }
  EXPECT_GT(later, a_.topRev("places")) << "a write after ATTACH draws above the package's revisions";

  // The top now includes the package's rows and 'later', so the horizon must also pass the
  // revisions of rows that are about to leave.
  const int64_t heldBeforeDetach = b_.topRev("places");
  EXPECT_EQ(b_.answer("DETACH PARTITION places 'p'"), "DETACH PARTITION");
  EXPECT_GT(b_.table("places").VacuumRev, heldBeforeDetach);
  EXPECT_THAT(b_.names("places"), ElementsAre("later", "local"));
}

TEST_F(PackageTest, AttachThatBreaksAUniqueConstraintLeavesNothing) {
  makePlaces(", UNIQUE (name)");
  exportTo(pkg("p.vpkg"));
  // Just one of the three packaged names clashes, which is enough to refuse the whole package.
  ASSERT_THAT(b_.answer("INSERT INTO places (name) VALUES ('bursa')"), StartsWith("INSERT 0 1"));
  EXPECT_THAT(b_.answer(fmt::format("ATTACH PARTITION places AS 'p' FROM '{}'", pkg("p.vpkg"))),
              StartsWith("ERR sql: ATTACH refused — bundle would violate a unique constraint: "));
  EXPECT_EQ(b_.answer("SHOW PARTITIONS FROM places"), "SHOW");
  const catalog::Table t = b_.table("places");
  EXPECT_TRUE(t.Attached.empty());
  // The part was already in the store when the constraint check failed, so the undo must remove
  // its directory as well as the catalog entry.
  EXPECT_FALSE(fsutil::PathExists(fmt::format("{}/data/t{}/p1000000", b_.db->Dir(), t.ID)));
  EXPECT_EQ(b_.rowCount("places"), 1u);
  // The constraint still holds for writes, and a later attach of the same name works once the
  // clash is gone.
  EXPECT_THAT(b_.answer("INSERT INTO places (name) VALUES ('bursa')"), StartsWith("ERR "));
  ASSERT_THAT(b_.answer("DELETE FROM places WHERE name = 'bursa'"), StartsWith("DELETE 1"));
  // The id is 1000000 again, so the refused attach left no id taken.
  EXPECT_EQ(b_.answer(fmt::format("ATTACH PARTITION places AS 'p' FROM '{}'", pkg("p.vpkg"))),
            "ATTACH PARTITION\np|1000000");
}

TEST_F(PackageTest, Refusals) {
  makePlaces();
  exportTo(pkg("p.vpkg"));
  ASSERT_EQ(a_.answer("CREATE TABLE series (v float64)"), "CREATE TABLE");
  ASSERT_EQ(a_.answer("CREATE ROWS TABLE empty (v text)"), "CREATE TABLE");
  ASSERT_EQ(b_.answer("CREATE ROWS TABLE narrow (name text)"), "CREATE TABLE");
  ASSERT_EQ(b_.answer("CREATE ROWS TABLE typed (name text, score int)"), "CREATE TABLE");
  // Serves twice: as an export target that already exists and as an attach source that is no
  // package.
  vorn::testing::WriteBytes(pkg("exists"), "keep me");
  // A valid package, so only its place inside A's root can cause the refusal.
  vorn::testing::WriteBytes(a_.dir.File("inside.vpkg"), vorn::testing::ReadBytes(pkg("p.vpkg")));
  const std::string attachFromA = fmt::format("ATTACH PARTITION places AS 'x' FROM '{}'", pkg("p.vpkg"));

  struct Case {
    std::string name;
    testRoot* root;
    // A pointer to member, so one case names both the root and which of that root's sessions runs
    // the statement.
    sql::Session testRoot::*who;
    std::string stmt, want;
  };
  // Each case passes the checks that come before the one it aims at. The empty table, for example,
  // passes the rights, kind and path checks and fails only when no column yields a file, before
  // anything is written. The narrow table matches name and then fails on score, with one segment
  // already staged.
  const std::vector<Case> cases = {
      {"plain user exports", &a_, &testRoot::user, "EXPORT TABLE places TO '" + pkg("u.vpkg") + "'",
       "ERR sql: partition and export statements need an admin or the database owner"},
      {"owner exports", &a_, &testRoot::owner, "EXPORT TABLE places TO '" + pkg("o.vpkg") + "'",
       "ERR sql: EXPORT TABLE needs an administrator (it reads and writes files of the node)"},
      {"owner attaches", &b_, &testRoot::owner, attachFromA,
       "ERR sql: ATTACH PARTITION needs an administrator (it reads and writes files of the node)"},
      {"plain user detaches", &b_, &testRoot::user, "DETACH PARTITION places 'x'",
       "ERR sql: partition and export statements need an admin or the database owner"},
      {"missing table", &a_, &testRoot::admin, "EXPORT TABLE nope TO '" + pkg("n.vpkg") + "'", "ERR sql: no table \"nope\""},
      {"time-series table", &a_, &testRoot::admin, "EXPORT TABLE series TO '" + pkg("s.vpkg") + "'",
       "ERR sql: \"series\" is not a rows table — packages are rows-table business"},
      {"empty table", &a_, &testRoot::admin, "EXPORT TABLE empty TO '" + pkg("e.vpkg") + "'",
       "ERR sql: \"empty\" has no sealed data to export"},
      {"onto an existing file", &a_, &testRoot::admin, "EXPORT TABLE places TO '" + pkg("exists") + "'",
       "ERR sql: EXPORT path \"" + pkg("exists") + "\" exists — name a new file"},
      {"into the data root", &a_, &testRoot::admin, "EXPORT TABLE places TO '" + a_.dir.File("dbs/app/x.vpkg") + "'",
       "ERR sql: EXPORT path \"" + a_.dir.File("dbs/app/x.vpkg") + "\" lies inside the data root — name a file outside it"},
      {"into the data root through ..", &a_, &testRoot::admin,
       "EXPORT TABLE places TO '" + files_.path() + "/../" + std::filesystem::path(a_.dir.path()).filename().string() + "/y.vpkg'",
       "ERR sql: EXPORT path \"" + files_.path() + "/../" + std::filesystem::path(a_.dir.path()).filename().string() +
           "/y.vpkg\" lies inside the data root — name a file outside it"},
      {"into a missing directory", &a_, &testRoot::admin, "EXPORT TABLE places TO '" + pkg("no/dir.vpkg") + "'",
       "ERR sql: EXPORT path \"" + pkg("no/dir.vpkg") + "\": its directory does not exist"},
      {"attach from the data root", &a_, &testRoot::admin,
       "ATTACH PARTITION places AS 'x' FROM '" + a_.dir.File("inside.vpkg") + "'",
       "ERR sql: ATTACH path \"" + a_.dir.File("inside.vpkg") + "\" lies inside the data root — name a file outside it"},
      {"attach the configuration file", &b_, &testRoot::admin,
       "ATTACH PARTITION places AS 'x' FROM '" + testing::configFile() + "'",
       "ERR sql: ATTACH path \"" + testing::configFile() + "\" names the configuration file"},
      {"attach from a missing file", &b_, &testRoot::admin, "ATTACH PARTITION places AS 'x' FROM '" + pkg("none") + "'",
       "ERR sql: ATTACH path \"" + pkg("none") + "\": No such file or directory"},
      {"attach a column the table lacks", &b_, &testRoot::admin,
       "ATTACH PARTITION narrow AS 'x' FROM '" + pkg("p.vpkg") + "'",
       "ERR sql: bundle channel \"score\" is not in \"narrow\" — schemas disagree"},
      {"attach a column of another type", &b_, &testRoot::admin,
       "ATTACH PARTITION typed AS 'x' FROM '" + pkg("p.vpkg") + "'",
       "ERR sql: bundle channel \"score\" is float64, this table declares int64"},
      {"attach something else", &b_, &testRoot::admin, "ATTACH PARTITION places AS 'x' FROM '" + pkg("exists") + "'",
       "ERR bundle: zstd: Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.root->answer(c.stmt, &(c.root->*c.who)), c.want) << c.name;
  }
  EXPECT_EQ(vorn::testing::ReadBytes(pkg("exists")), "keep me");
  // Each refused export has its own file name, so a leftover shows which case wrote it.
  for (std::string_view left : {"u.vpkg", "o.vpkg", "n.vpkg", "s.vpkg", "e.vpkg"}) {
    EXPECT_FALSE(fsutil::PathExists(pkg(left))) << left;
  }
  EXPECT_TRUE(b_.table("places").Attached.empty());
  // narrow had one column accepted before the refusal, and still nothing may be attached.
  EXPECT_TRUE(b_.table("narrow").Attached.empty());
}

}  // namespace
}  // namespace vorn::bulk
