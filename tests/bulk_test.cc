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
#include <string>
#include <vector>

#include "e2e_support.h"
#include "osmpbf/osmpbf_testing.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using e2e::kPsql;
namespace pbf = osmpbf::testing;

class BulkTest : public e2e::NodeTest {
 protected:
  BulkTest() : NodeTest("vorn_e2e_bulk") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    startNode();
  }
  void TearDown() override {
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
    secondPort_ = testing::FreePort();
    std::string conf = dir_.File("second.toml");
    testing::WriteBytes(conf, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", secondRoot_, secondPort_));
    second_ = testing::NodeProcess::Start(bin_, {"-config", conf});
    ASSERT_NE(second_, nullptr);
    ASSERT_TRUE(second_->WaitReady()) << second_->Stderr();
  }
  testing::RunResult psqlSecond(const std::vector<std::string>& commands) {
    std::string info = fmt::format("host=127.0.0.1 port={} user=admin password=adminpw sslmode=disable dbname=d1",
                                   secondPort_);
    std::vector<std::string> args = {"-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", info};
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
  EXPECT_EQ(out, fmt::format("{}|{}|4\n", pkg, testing::FileSize(pkg)));

  // The archive inside lists the manifest first, then the column segments.
  auto listed = testing::RunNode("/bin/sh", {"-c", fmt::format("zstd -d -q -c '{}' | tar t", pkg)});
  ASSERT_EQ(listed.Status, 0) << listed.Stderr;
  EXPECT_EQ(listed.Stdout, "manifest.json\nc_name.seg\nc_score.seg\nc_v_rev.seg\nc_v_deleted.seg\n");

  // Exporting again onto the same file, or into the data root, is refused.
  auto again = psql({fmt::format("EXPORT TABLE places TO '{}'", pkg)});
  EXPECT_THAT(again.Stderr, HasSubstr("exists — name a new file"));
  auto inside = psql({fmt::format("EXPORT TABLE places TO '{}/x.vpkg'", root_)});
  EXPECT_THAT(inside.Stderr, HasSubstr("lies inside the data root"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x.vpkg"));

  startSecond();
  auto made = psqlSecond({ddl});
  ASSERT_EQ(made.Status, 0) << made.Stderr;
  auto attached = psqlSecond({fmt::format("ATTACH PARTITION places AS 'p1' FROM '{}'", pkg),
                              fmt::format("ATTACH PARTITION places AS 'p2' FROM '{}'", pkg),
                              "SHOW PARTITIONS FROM places"});
  ASSERT_EQ(attached.Status, 0) << attached.Stderr;
  EXPECT_EQ(attached.Stdout, "p1|1000000\np2|1000001\np1|1000000\np2|1000001\n");
  auto detached = psqlSecond({"DETACH PARTITION places 'p2'", fmt::format("ATTACH PARTITION places AS 'p3' FROM '{}'", pkg),
                              "DETACH PARTITION places 'p1'", "SHOW PARTITIONS FROM places"});
  ASSERT_EQ(detached.Status, 0) << detached.Stderr;
  EXPECT_THAT(detached.Stdout, HasSubstr("p3|1000001\n"));
  EXPECT_THAT(detached.Stdout, ::testing::EndsWith("p3|1000001\n"));
  EXPECT_THAT(detached.Stdout, ::testing::Not(HasSubstr("p1|")));
  auto producer = psqlSecond({fmt::format("EXPORT TABLE places TO '{}'", dir_.File("b.vpkg"))});
  EXPECT_THAT(producer.Stderr, HasSubstr("carries attached packages — export runs on a producer table only"));
}

TEST_F(BulkTest, ImportOSMAndFollowItsJob) {
  pbf::BlockBuilder b;
  std::vector<pbf::TNode> nodes;
  for (int64_t id = 1; id <= 100; id++) {
    nodes.push_back({id, 410000000 + id * 100, 290000000 + id * 100, {{"amenity", id % 2 == 0 ? "cafe" : "bench"}}});
  }
  b.DenseGroup(nodes);
  const std::string file = dir_.File("pois.pbf");
  testing::WriteBytes(file, pbf::HeaderFrame() + pbf::Frame("OSMData", pbf::ZlibBlob(b.Encode())));

  std::string job = psqlOut({fmt::format("IMPORT OSM FROM '{}' INTO pois", file)});
  ASSERT_THAT(job, StartsWith("imp-"));
  job.pop_back();
  std::string shown;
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
  EXPECT_THAT(shown, StartsWith(fmt::format("{}|osm|pois|failed|0|", failed)));
  EXPECT_THAT(shown, HasSubstr("sql: import source: open "));
}

}  // namespace
}  // namespace vorn
