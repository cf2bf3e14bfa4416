// Table packages and OpenStreetMap imports end to end, over psql against the real executable:
// EXPORT TABLE on one node gives a package whose archive starts with its manifest; ATTACH on
// a second node with SHOW PARTITIONS, part ids and DETACH; IMPORT OSM of a file the test
// writes, followed through SHOW IMPORTS, and the refusals of CANCEL IMPORT and of paths in the
// data root.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "testing/pq/pq.h"
#include "testing/pbf/pbf.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using e2e::kPsql;
namespace pbf = vorn::testing::pbf;

// Drives a node with psql and libpq and checks the text, column types and errors that come back.
// SetUp prepares a data root holding d1 and starts the first node; a test that needs a receiver
// calls startSecond and only then psqlSecond, which uses the port chosen there. Packages pass
// between the two nodes as files under dir_, outside both data roots. The expected strings are
// exact psql output, so a change to a message, a column order or the numbering of partition ids
// shows up here.
class BulkTest : public e2e::NodeTest {
 protected:
  BulkTest() : NodeTest("vorn_e2e_bulk") {}
  void SetUp() override {
    NodeTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be looked up here before going on.
    if (HasFatalFailure()) return;
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is; it copes
    // because second_ is then null.
    if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    startNode();
  }
  void TearDown() override {
    // second_ stays null in tests that never call startSecond. The exit status is checked with
    // EXPECT, because an ASSERT would return here and leave out the base TearDown.
    if (second_ != nullptr && second_->Running()) {
      second_->Signal(SIGTERM);
      EXPECT_EQ(second_->Wait(), 0) << second_->Stderr();
    }
    NodeTest::TearDown();
  }
  // A second node on its own data root and port, with the same database and administrator.
  void startSecond() {
    secondRoot_ = dir_.File("data2");
    ASSERT_NE(e2e::PrepareRoot(secondRoot_, "d1"), nullptr);
    // The port is chosen before the file is written, since the configuration and every later
    // psqlSecond must name the same one.
    secondPort_ = testing::FreePort();
    std::string conf = dir_.File("second.toml");
    // In TOML a key belongs to the table header above it, so root has to stand before [listen].
    testing::WriteBytes(conf, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", secondRoot_, secondPort_));
    second_ = testing::NodeProcess::Start(bin_, {"-config", conf});
    ASSERT_NE(second_, nullptr);
    ASSERT_TRUE(second_->WaitReady()) << second_->Stderr();
  }
  testing::RunResult psqlSecond(const std::vector<std::string>& commands) {
    std::string info = fmt::format("host=127.0.0.1 port={} user=admin password=adminpw sslmode=disable dbname=d1",
                                   secondPort_);
    // -X ignores any psqlrc, and -A with -t prints bare rows with fields split by a bar, such as
    // "p1|1000000". ON_ERROR_STOP ends the run with a nonzero status at the first failing command.
    std::vector<std::string> args = {"-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", info};
    // Each command gets its own -c, so psql sends them one after another in a single session and
    // their output is joined in that order.
    for (const std::string& c : commands) {
      args.push_back("-c");
      args.push_back(c);
    }
    return testing::RunNode(kPsql, args, {});
  }

  std::string secondRoot_;
  int secondPort_ = 0;
  std::unique_ptr<testing::NodeProcess> second_;
};

TEST_F(BulkTest, ExportOnOneNodeAttachAndDetachOnAnother) {
  const std::string ddl = "CREATE ROWS TABLE places (name text, score float64, note text)";
  psqlOut({ddl, "INSERT INTO places (name, score) VALUES ('ankara', 1.5), ('bursa', 2), ('izmir', 3)"});
  const std::string pkg = dir_.File("places.vpkg");
  std::string out = psqlOut({fmt::format("EXPORT TABLE places TO '{}'", pkg)});
  // One row of path, bytes and channels. The size must equal that of the file on disk, and 4
  // counts the segments of name, score, v_rev and v_deleted; note was never given a value and has
  // none.
  EXPECT_EQ(out, fmt::format("{}|{}|4\n", pkg, testing::FileSize(pkg)));

  // The archive inside lists the manifest first, then the column segments.
  auto listed = testing::RunNode("/bin/sh", {"-c", fmt::format("zstd -d -q -c '{}' | tar t", pkg)});
  // The status of a shell pipeline is that of its last command, here tar.
  ASSERT_EQ(listed.Status, 0) << listed.Stderr;
  EXPECT_EQ(listed.Stdout, "manifest.json\nc_name.seg\nc_score.seg\nc_v_rev.seg\nc_v_deleted.seg\n");

  // Exporting again onto the same file, or into the data root, is refused.
  auto again = psql({fmt::format("EXPORT TABLE places TO '{}'", pkg)});
  EXPECT_THAT(again.Stderr, HasSubstr("exists — name a new file"));
  auto inside = psql({fmt::format("EXPORT TABLE places TO '{}/x.vpkg'", root_)});
  EXPECT_THAT(inside.Stderr, HasSubstr("lies inside the data root"));
  // The refusal must also leave no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x.vpkg"));

  startSecond();
  auto made = psqlSecond({ddl});
  ASSERT_EQ(made.Status, 0) << made.Stderr;
  auto attached = psqlSecond({fmt::format("ATTACH PARTITION places AS 'p1' FROM '{}'", pkg),
                              fmt::format("ATTACH PARTITION places AS 'p2' FROM '{}'", pkg),
                              "SHOW PARTITIONS FROM places"});
  ASSERT_EQ(attached.Status, 0) << attached.Stderr;
  // Four lines: each attach answers its own name and id, then SHOW PARTITIONS lists both again.
  // The same package may be attached twice under different names, and the ids count up from
  // 1000000.
  EXPECT_EQ(attached.Stdout, "p1|1000000\np2|1000001\np1|1000000\np2|1000001\n");
  // Detaching p2 frees 1000001 while p1 still holds 1000000, so p3 is expected to get 1000001 and
  // not 1000002.
  auto detached = psqlSecond({"DETACH PARTITION places 'p2'", fmt::format("ATTACH PARTITION places AS 'p3' FROM '{}'", pkg),
                              "DETACH PARTITION places 'p1'", "SHOW PARTITIONS FROM places"});
  ASSERT_EQ(detached.Status, 0) << detached.Stderr;
  EXPECT_THAT(detached.Stdout, HasSubstr("p3|1000001\n"));
  EXPECT_THAT(detached.Stdout, ::testing::EndsWith("p3|1000001\n"));
  // This call attaches only p3, so a "p1|" in the output could come only from SHOW PARTITIONS
  // after the detach.
  EXPECT_THAT(detached.Stdout, ::testing::Not(HasSubstr("p1|")));
  auto producer = psqlSecond({fmt::format("EXPORT TABLE places TO '{}'", dir_.File("b.vpkg"))});
  EXPECT_THAT(producer.Stderr, HasSubstr("carries attached packages — export runs on a producer table only"));
}

// Node B made its tables in another order, so the package's table and column ids are not B's:
// the attach matches columns by name and every read of B sees the package's rows, the ordered
// and the unique read too, whose indexes were built before the attach.
TEST_F(BulkTest, AttachOnANodeWithOtherIdsServesEveryRead) {
  // The rows come from two inserts and one is deleted before the export, so the package has to
  // carry ann, bob, cat and eve as live rows and dan as deleted.
  psqlOut({"CREATE ROWS TABLE people (name text INDEX, email text, score float64, UNIQUE (email))",
           "INSERT INTO people (name, email, score) VALUES ('cat', 'c@x', 3), ('ann', 'a@x', 1), ('eve', 'e@x', 5)",
           "INSERT INTO people (name, email, score) VALUES ('bob', 'b@x', 2), ('dan', 'd@x', 4)",
           "DELETE FROM people WHERE email = 'd@x'"});
  const std::string pkg = dir_.File("people.vpkg");
  psqlOut({fmt::format("EXPORT TABLE people TO '{}'", pkg)});

  startSecond();
  auto made = psqlSecond({"CREATE ROWS TABLE first (x text)", "CREATE ROWS TABLE second (y int)",
                          "CREATE ROWS TABLE people (score float64, email text, name text INDEX, UNIQUE (email))",
                          "INSERT INTO people (name, email, score) VALUES ('zed', 'z@x', 9)",
                          "SELECT name FROM people ORDER BY name LIMIT 10",
                          "SELECT name FROM people WHERE email = 'b@x'"});
  ASSERT_EQ(made.Status, 0) << made.Stderr;
  // The last query finds no b@x yet, so the output ends with the zed of the ordered read before
  // it. That also shows that bob can only come from the package later.
  ASSERT_THAT(made.Stdout, ::testing::EndsWith("zed\n"));

  auto attached = psqlSecond({fmt::format("ATTACH PARTITION people AS 'from-a' FROM '{}'", pkg)});
  ASSERT_EQ(attached.Status, 0) << attached.Stderr;
  EXPECT_EQ(attached.Stdout, "from-a|1000000\n");
  // The lambda returns a value, so it checks with EXPECT; ASSERT needs a function returning void.
  auto reads = [&](const std::string& q) {
    auto r = psqlSecond({q});
    EXPECT_EQ(r.Status, 0) << q << ": " << r.Stderr;
    return e2e::SplitLines(r.Stdout);
  };
  // Four live rows of the package plus B's own zed.
  EXPECT_THAT(reads("SELECT count(*) FROM people"), ::testing::ElementsAre("5"));
  EXPECT_THAT(reads("SELECT name, email, score FROM people"),
              ::testing::UnorderedElementsAre("ann|a@x|1", "bob|b@x|2", "cat|c@x|3", "eve|e@x|5", "zed|z@x|9"));
  EXPECT_THAT(reads("SELECT name FROM people ORDER BY name LIMIT 10"),
              ::testing::ElementsAre("ann", "bob", "cat", "eve", "zed"));
  // Names above bob are cat, eve and zed; descending with a limit of 2 leaves zed, a row of B,
  // followed by eve, a row of the package. The read has to merge both sources in order.
  EXPECT_THAT(reads("SELECT name FROM people WHERE name > 'bob' ORDER BY name DESC LIMIT 2"),
              ::testing::ElementsAre("zed", "eve"));
  EXPECT_THAT(reads("SELECT name, score FROM people WHERE email = 'b@x'"), ::testing::ElementsAre("bob|2"));
  EXPECT_THAT(reads("SELECT name FROM people WHERE email = 'd@x'"), ::testing::IsEmpty()) << "deleted on A";
  // The package's keys hold for later writes on B.
  auto clash = psqlSecond({"INSERT INTO people (name, email) VALUES ('bobby', 'b@x')"});
  // The name bobby is new and only the email repeats bob's, so the unique key on email is what
  // must refuse the row.
  EXPECT_NE(clash.Status, 0);
  EXPECT_THAT(clash.Stderr, HasSubstr("unique"));

  auto detached = psqlSecond({"DETACH PARTITION people 'from-a'"});
  ASSERT_EQ(detached.Status, 0) << detached.Stderr;
  // After the detach only zed is left, and the ordered and unique reads below must forget the
  // package's rows as well.
  EXPECT_THAT(reads("SELECT count(*) FROM people"), ::testing::ElementsAre("1"));
  EXPECT_THAT(reads("SELECT name FROM people ORDER BY name LIMIT 10"), ::testing::ElementsAre("zed"));
  EXPECT_THAT(reads("SELECT name FROM people WHERE email = 'b@x'"), ::testing::IsEmpty());
}

// Describing EXPORT, ATTACH and IMPORT answers their columns without running them.
TEST_F(BulkTest, PrepareDescribesThePackageStatementsWithoutRunningThem) {
  psqlOut({"CREATE ROWS TABLE places (name text)", "INSERT INTO places (name) VALUES ('x')"});
  testing::Conn c = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  ASSERT_NE(c, nullptr);
  const std::string pkg = dir_.File("never.vpkg");
  struct Case {
    std::string stmt;
    std::vector<std::pair<std::string, unsigned>> cols;
  };
  // Each column is paired with the type OID that PQftype returns: 25 is text and 20 is int8 in
  // PostgreSQL. Neither never.vpkg nor none.pbf exists, so a describe that opened its source would
  // fail.
  const std::vector<Case> cases = {
      {fmt::format("EXPORT TABLE places TO '{}'", pkg), {{"path", 25}, {"bytes", 20}, {"channels", 20}}},
      {fmt::format("ATTACH PARTITION places AS 'p' FROM '{}'", pkg), {{"partition", 25}, {"id", 20}}},
      {fmt::format("IMPORT OSM FROM '{}' INTO pois", dir_.File("none.pbf")), {{"job", 25}}},
  };
  for (const Case& cs : cases) {
    // The empty name is the unnamed statement, which each PQprepare replaces, so the loop has
    // nothing to deallocate.
    testing::Res prep(PQprepare(c.get(), "", cs.stmt.c_str(), 0, nullptr));
    ASSERT_EQ(PQresultStatus(prep.get()), PGRES_COMMAND_OK) << cs.stmt << ": " << PQerrorMessage(c.get());
    testing::Res desc(PQdescribePrepared(c.get(), ""));
    ASSERT_EQ(PQresultStatus(desc.get()), PGRES_COMMAND_OK) << cs.stmt << ": " << PQerrorMessage(c.get());
    std::vector<std::pair<std::string, unsigned>> got;
    for (int i = 0; i < PQnfields(desc.get()); i++) got.emplace_back(PQfname(desc.get(), i), PQftype(desc.get(), i));
    EXPECT_EQ(got, cs.cols) << cs.stmt;
  }
  EXPECT_FALSE(std::filesystem::exists(pkg));
  EXPECT_EQ(psqlOut({"SHOW PARTITIONS FROM places"}), "");
  EXPECT_EQ(psqlOut({"SHOW IMPORTS"}), "");
}

// Packages altered with the system's zstd and tar: each refusal over psql names its fault and
// leaves the target table, its partitions and the data root as they were.
TEST_F(BulkTest, AttachRefusesAlteredPackages) {
  psqlOut({"CREATE ROWS TABLE places (name text, score float64, note text)",
           "INSERT INTO places (name, score) VALUES ('ankara', 1.5), ('bursa', 2)",
           "CREATE ROWS TABLE dest (note text, score float64, name text)"});
  const std::string pkg = dir_.File("places.vpkg");
  psqlOut({fmt::format("EXPORT TABLE places TO '{}'", pkg)});
  const std::string good = dir_.File("good");
  std::filesystem::create_directory(good);
  auto sh = [](const std::string& cmd) {
    auto r = testing::RunNode("/bin/sh", {"-c", cmd});
    EXPECT_EQ(r.Status, 0) << cmd << ": " << r.Stderr;
    return r.Stdout;
  };
  sh(fmt::format("cd '{}' && zstd -d -q -c '{}' | tar x", good, pkg));
  const nlohmann::json manifest = nlohmann::json::parse(testing::ReadBytes(good + "/manifest.json"));
  // sha256sum prints 64 hex digits followed by the path; only the digits are kept.
  auto sha = [&](const std::string& path) { return sh(fmt::format("sha256sum '{}'", path)).substr(0, 64); };

  // A package from the good entries, the manifest changed by edit and entries by extra (name
  // to content; an entry named in drop is left out).
  int made = 0;
  auto repack = [&](const std::function<void(nlohmann::json&)>& edit,
                    const std::vector<std::pair<std::string, std::string>>& extra, const std::string& drop = "") {
    // Directory and package share one number: made is read here and raised on the next line, so
    // each call works in a fresh directory, where copy_file meets no existing file.
    const std::string dir = dir_.File(fmt::format("alt{}", made));
    const std::string out = dir_.File(fmt::format("alt{}.vpkg", made++));
    std::filesystem::create_directory(dir);
    nlohmann::json m = manifest;
    edit(m);
    testing::WriteBytes(dir + "/manifest.json", m.dump(2));
    // tar stores entries in argument order, so starting with the manifest keeps it first, as in an
    // exported package.
    std::string names = "manifest.json";
    for (const std::string f : {"c_name.seg", "c_score.seg", "c_v_rev.seg", "c_v_deleted.seg"}) {
      if (f == drop) continue;
      std::filesystem::copy_file(good + "/" + f, dir + "/" + f);
      names += " " + f;
    }
    for (const auto& [name, content] : extra) {
      // Needed for names such as sub/c_name.seg; for a plain name the parent already exists and
      // the call does nothing.
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
      testing::WriteBytes(dir + "/" + name, content);
      names += " " + name;
    }
    // Running tar inside the directory keeps the entry names relative, and names stays unquoted so
    // that the shell splits it into arguments.
    sh(fmt::format("cd '{}' && tar --format=ustar -cf - {} | zstd -q -c > '{}'", dir, names, out));
    return out;
  };
  // The return type is spelled out because a deduced one would return a copy, and edits made
  // through it would not reach m.
  auto column = [](nlohmann::json& m, const std::string& name) -> nlohmann::json& {
    for (nlohmann::json& c : m["channels"]) {
      if (c["name"] == name) return c;
    }
    return m;
  };
  const std::string nameSeg = testing::ReadBytes(good + "/c_name.seg");
  const std::string scoreSeg = testing::ReadBytes(good + "/c_score.seg");
  std::string flipped = nameSeg;
  // Flips a single bit of the middle byte, so the length stays the same. The change is made on a
  // copy, as nameSeg is used unaltered further down.
  flipped[flipped.size() / 2] ^= 0x20;

  struct Case {
    std::string name, pkg, want;
  };
  // The packages are all built here, before the first attach. The case with a segment of another
  // kind also puts the digest of the swapped content into the manifest; otherwise the checksum
  // would refuse it before its kind is looked at.
  const std::vector<Case> cases = {
      {"one flipped byte", repack([](nlohmann::json&) {}, {{"c_name.seg", flipped}}),
       "bundle: checksum mismatch on c_name.seg — corrupt or tampered"},
      {"a wrong sha256", repack([&](nlohmann::json& m) { column(m, "score")["sha256"] = std::string(64, '0'); }, {}),
       "bundle: checksum mismatch on c_score.seg — corrupt or tampered"},
      {"no sha256 and no entry", repack([&](nlohmann::json& m) { column(m, "score").erase("sha256"); }, {}, "c_score.seg"),
       "bundle: channel \"score\" has a file but no sha256"},
      {"a file named otherwise",
       repack([&](nlohmann::json& m) { column(m, "name")["file"] = "c_other.seg"; }, {{"c_other.seg", nameSeg}},
              "c_name.seg"),
       "bundle: channel \"name\" names the file \"c_other.seg\", not \"c_name.seg\""},
      {"an entry with a directory part",
       repack([&](nlohmann::json& m) { column(m, "name")["file"] = "sub/c_name.seg"; }, {{"sub/c_name.seg", nameSeg}},
              "c_name.seg"),
       "bundle: checksum mismatch on sub/c_name.seg — corrupt or tampered"},
      {"format 2", repack([](nlohmann::json& m) { m["format"] = 2; }, {}), "bundle: format 2, this node speaks 1"},
      {"a segment of another kind",
       repack([&](nlohmann::json& m) { column(m, "name")["sha256"] = sha(good + "/c_score.seg"); },
              {{"c_name.seg", scoreSeg}}, "c_name.seg"),
       "holds values of kind 0"},
      {"a time-series package", repack([](nlohmann::json& m) { m["kind"] = "timeseries"; }, {}),
       "sql: bundle holds a \"timeseries\" table — only rows bundles attach"},
  };
  // Counts entries at any depth of the data root whose name starts with p10000, which a name like
  // p1000000 would, so leftovers of a refused attach are found wherever they lie.
  auto partDirs = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.path().filename().string().starts_with("p10000")) n++;
    }
    return n;
  };
  for (const Case& c : cases) {
    auto r = psql({fmt::format("ATTACH PARTITION dest AS 'x' FROM '{}'", c.pkg)});
    EXPECT_NE(r.Status, 0) << c.name;
    EXPECT_THAT(r.Stderr, HasSubstr(c.want)) << c.name;
    EXPECT_EQ(psqlOut({"SHOW PARTITIONS FROM dest"}), "") << c.name;
    EXPECT_EQ(psqlOut({"SELECT count(*) FROM dest"}), "0\n") << c.name;
    EXPECT_EQ(partDirs(), 0) << c.name;
  }

  // An entry the manifest does not name is not attached: "note" stays without data.
  const std::string extra = repack([](nlohmann::json&) {}, {{"c_note.seg", nameSeg}});
  psqlOut({fmt::format("ATTACH PARTITION dest AS 'x' FROM '{}'", extra)});
  // psql prints a null as nothing, so the row ends in a bare bar, as in "ankara|1.5|".
  EXPECT_THAT(e2e::SplitLines(psqlOut({"SELECT name, score, note FROM dest"})),
              ::testing::UnorderedElementsAre("ankara|1.5|", "bursa|2|"));
}

TEST_F(BulkTest, ImportOSMAndFollowItsJob) {
  pbf::BlockBuilder b;
  std::vector<pbf::TNode> nodes;
  for (int64_t id = 1; id <= 100; id++) {
    // Every node carries an amenity tag, cafe for even ids and bench for odd ones, so all 100
    // should be imported, matching the count in the job's row below.
    nodes.push_back({id, 410000000 + id * 100, 290000000 + id * 100, {{"amenity", id % 2 == 0 ? "cafe" : "bench"}}});
  }
  b.DenseGroup(nodes);
  const std::string file = dir_.File("pois.pbf");
  testing::WriteBytes(file, pbf::HeaderFrame() + pbf::Frame("OSMData", pbf::ZlibBlob(b.Encode())));

  std::string job = psqlOut({fmt::format("IMPORT OSM FROM '{}' INTO pois", file)});
  ASSERT_THAT(job, StartsWith("imp-"));
  // Drops the newline psql adds, so that the job's name can be put into later statements and
  // patterns.
  job.pop_back();
  std::string shown;
  // The import runs on after its statement returns, so its state is polled: up to 6000 tries with
  // 10 ms between them, at least a minute. If it is still running then, the check after the loop
  // fails and shows the last row.
  for (int i = 0; i < 6000; i++) {
    shown = psqlOut({"SHOW IMPORTS"});
    if (shown.find("|running|") == std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_THAT(shown, StartsWith(fmt::format("{}|osm|pois|done|100|", job)));
  EXPECT_THAT(psqlOut({"SHOW COLUMNS FROM pois"}), HasSubstr("amenity"));
  auto cancel = psql({fmt::format("CANCEL IMPORT '{}'", job)});
  EXPECT_THAT(cancel.Stderr, HasSubstr(fmt::format("jobs: \"{}\" already done", job)));
  auto unknown = psql({"CANCEL IMPORT 'imp-none'"});
  EXPECT_THAT(unknown.Stderr, HasSubstr("sql: no import \"imp-none\" in this database"));

  const std::string inside = root_ + "/inside.pbf";
  // The file really exists, so the refusal below must come from where it lies and not from a
  // failed open.
  testing::WriteBytes(inside, "");
  auto refused = psql({fmt::format("IMPORT OSM FROM '{}' INTO pois", inside)});
  EXPECT_THAT(refused.Stderr, HasSubstr("lies inside the data root"));
  // A missing file is the job's failure, not the statement's.
  std::string failed = psqlOut({fmt::format("IMPORT OSM FROM '{}' INTO pois", dir_.File("missing.pbf"))});
  ASSERT_THAT(failed, StartsWith("imp-"));
  failed.pop_back();
  for (int i = 0; i < 6000; i++) {
    shown = psqlOut({"SHOW IMPORTS"});
    if (shown.find("|running|") == std::string::npos) break;
    ::usleep(10000);
  }
  // The new job is expected on the first line, ahead of the finished one, with no rows imported.
  EXPECT_THAT(shown, StartsWith(fmt::format("{}|osm|pois|failed|0|", failed)));
  EXPECT_THAT(shown, HasSubstr("sql: import source: open "));
}

}  // namespace
}  // namespace vorn
