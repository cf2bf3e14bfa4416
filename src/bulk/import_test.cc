// OpenStreetMap imports through sessions: the rows of the node and highway imports, column
// names and row ids, the batch boundary, failures that fail the job and those that fail the
// statement, cancelling (also a stalled download) and shut-down; and the parts alone: tag key
// sanitising, spatial ids and the node position cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bulk/bulk_testing.h"
#include "bulk/import_rows.h"
#include "geo/geo.h"
#include "testing/pbf/pbf.h"
#include "testing/fake_http.h"

namespace vorn::bulk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::testRoot;
using vorn::testing::TempDir;
namespace pbf = vorn::testing::pbf;

// Checks the row and cache helpers directly, then whole imports driven by SQL statements. The
// ImportTest cases mostly share one path: a small map file is built in a scratch directory, start
// issues the statement and hands back the job id, finished polls that job, and valueOf or the row
// counts read the table. Errors of the statement itself show up in its answer, while errors of the
// source show up in the job's final state. Downloads go to a local fake HTTP server, which can
// hold its reply back to keep a job running.
TEST(SanitizeCol, Cases) {
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"addr:street", "addr_street"}, {"Name", "name"},       {"name:de", "name_de"},   {"__a__b__", "a__b"},
      {"a-b.c", "a_b_c"},             {"1st", ""},            {"v_rev", ""},            {"vid", ""},
      {"osm_id", ""},                 {"pos", ""},            {"улица", ""},            {"ÄRGER", "rger"},
      {"\xC4\xB0stanbul", "istanbul"}, {"::", ""},            {"id", "id"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeCol(c.key), c.want) << c.key;
  EXPECT_EQ(tagColumn("id"), "tag_id");
  EXPECT_EQ(tagColumn("entity"), "tag_entity");
  EXPECT_EQ(tagColumn("ts"), "tag_ts");
  EXPECT_EQ(tagColumn("name"), "name");
  EXPECT_TRUE(tagAllowed("addr_city"));
  EXPECT_FALSE(tagAllowed("fixme"));
}

TEST(SpatialID, TopBitsOfTheCell) {
  ASSERT_OK_AND_ASSIGN(int64_t cell, geo::Encode(41.0, 29.0));
  std::string id = spatialID(&cell, "n7");
  EXPECT_EQ(id, fmt::format("{:07x}-n7", uint64_t(cell) >> 36));
  // Seven hex digits, then "-n7".
  EXPECT_EQ(id.size(), 7u + 3u);
  EXPECT_EQ(spatialID(nullptr, "w1-2"), "fffffff-w1-2");
  ASSERT_OK_AND_ASSIGN(int64_t near, geo::Encode(41.00001, 29.00001));
  EXPECT_EQ(spatialID(&near, "x").substr(0, 7), id.substr(0, 7)) << "nearby points share their prefix";
}

TEST(CellCache, FindsNodesAcrossBlocksAndRefusesUnsortedIds) {
  ASSERT_OK_AND_ASSIGN(auto cache, cellCache::Make());
  // Ids 3, 6, 9, ...: blocks of 4096 records, and the write buffer flushed more than once.
  const int64_t n = 200000;
  // Each cell stored here is ten times the record number, so a found id can be checked as probe /
  // 3 * 10. Three full buffers are written during the loop (196608 records); the last 3392 wait
  // for the first get.
  for (int64_t i = 1; i <= n; i++) ASSERT_OK(cache->put(i * 3, i * 10));
  // In order: the first record, the last of block 0 (12288), the first of block 1 (12291) and the
  // last of all, then three misses: below the first id, between two ids and above the last.
  for (int64_t probe : {int64_t(3), int64_t(4096 * 3), int64_t(4097 * 3), n * 3, int64_t(1), int64_t(4), n * 3 + 3}) {
    int64_t cell = 0;
    bool found = false;
    ASSERT_OK(cache->get(probe, cell, found));
    EXPECT_EQ(found, probe % 3 == 0 && probe <= n * 3) << probe;
    if (found) {
      EXPECT_EQ(cell, probe / 3 * 10) << probe;
    }
  }
  // A node stored after the first lookup is found too.
  ASSERT_OK(cache->put(n * 3 + 3, 77));
  int64_t cell = 0;
  bool found = false;
  ASSERT_OK(cache->get(n * 3 + 3, cell, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(cell, 77);
  EXPECT_EQ(cache->put(n * 3 + 3, 1).message(), "sql: this pbf's node ids are not sorted — unsupported source");
  EXPECT_EQ(cache->put(5, 1).message(), "sql: this pbf's node ids are not sorted — unsupported source");
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override { r_.open(); }
  void TearDown() override { r_.close(); }

  // Writes outside the data root, because IMPORT refuses a path inside it.
  std::string file(std::string_view name, const std::string& bytes) {
    std::string p = files_.File(name);
    vorn::testing::WriteBytes(p, bytes);
    return p;
  }
  // A file of one header and one block of plain nodes (and ways).
  std::string nodesFile(std::string_view name, const std::vector<pbf::TNode>& nodes,
                        const std::vector<pbf::TWay>& ways = {}) {
    pbf::BlockBuilder b;
    b.NodeGroup(nodes);
    if (!ways.empty()) b.WayGroup(ways);
    return file(name, pbf::HeaderFrame() + pbf::Frame("OSMData", pbf::ZlibBlob(b.Encode())));
  }
  // Runs IMPORT and returns the job id.
  std::string start(std::string_view stmt, sql::Session* s = nullptr) {
    auto res = r_.run(s != nullptr ? *s : r_.admin, stmt);
    EXPECT_OK(res) << stmt;
    if (!res.has_value() || res->Rows.size() != 1) return {};
    EXPECT_EQ(res->Tag, "IMPORT");
    return std::get<std::string>(res->Rows[0][0]);
  }
  // Waits until the job has ended and returns its snapshot.
  jobs::Snapshot finished(const std::string& id) {
    // At most 6000 polls 10 ms apart, so a stuck job fails the test after about a minute. An
    // unknown id leaves the loop at once and fails the same way.
    for (int i = 0; i < 6000; i++) {
      auto job = r_.jobs.Get(id);
      if (job == nullptr) break;
      jobs::Snapshot s = job->Snapshot();
      if (s.State != jobs::kRunning) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  std::string run(std::string_view stmt) {
    std::string id = start(stmt);
    jobs::Snapshot s = finished(id);
    // A success reads "done"; a failure reads as the state, a space and the message, such as
    // "failed osmpbf: not an OSM PBF stream".
    return s.State + (s.Error.empty() ? "" : " " + s.Error);
  }
  // The newest stored value of the column of the row with the node id.
  std::string valueOf(std::string_view table, std::string_view col, int64_t osmID) {
    auto ids = r_.column(table, "osm_id");
    auto vals = r_.column(table, col);
    for (const auto& [vid, v] : ids) {
      if (v.I64 == osmID) return vals.contains(vid) ? vals[vid].Str : "<none>";
    }
    return "<no row>";
  }

  TempDir files_{"bulk_import"};
  testRoot r_;
};

TEST_F(ImportTest, NodeImportCreatesTheTableAndKeepsOrPacksTags) {
  // Coordinates are in units of 1e-7 degrees: 410000000 is latitude 41.0, as the row id check
  // below expects. Node 1 has one listed tag and two that overflow, node 2 has none, and node 3
  // has a key that sanitises to nothing.
  std::string p = nodesFile("a.pbf", {{1, 410000000, 290000000, {{"addr:city", "Ankara"}, {"name:de", "X"}, {"fixme", "<a&b>"}}},
                                       {2, 410000100, 290000100, {}},
                                       {3, 410000200, 290000200, {{"amenity", "cafe"}, {"улица", "x"}}}});
  std::string id = start(fmt::format("IMPORT OSM FROM '{}' INTO pois", p));
  EXPECT_THAT(id, StartsWith("imp-"));
  jobs::Snapshot s = finished(id);
  EXPECT_EQ(s.State, "done") << s.Error;
  EXPECT_EQ(s.Rows, 2);
  EXPECT_EQ(s.Kind, "osm");
  catalog::Table t = r_.table("pois");
  EXPECT_TRUE(t.IsRows());
  EXPECT_TRUE(t.Flexible);
  ASSERT_TRUE(t.Channel("osm_id").has_value() && t.Channel("osm_id")->Int);
  ASSERT_TRUE(t.Channel("pos").has_value() && t.Channel("pos")->Geo);
  EXPECT_EQ(r_.rowCount("pois"), 2u) << "the untagged node gives no row";
  EXPECT_EQ(valueOf("pois", "addr_city", 1), "Ankara");
  // Keys keep their original spelling and come out sorted, although the file has "name:de" first;
  // the writer escapes <, > and &.
  EXPECT_EQ(valueOf("pois", "tags", 1), "{\"fixme\":\"\\u003ca\\u0026b\\u003e\",\"name:de\":\"X\"}");
  EXPECT_EQ(valueOf("pois", "amenity", 3), "cafe");
  EXPECT_EQ(valueOf("pois", "tags", 3), "<none>") << "a key of another script is dropped";
  auto ids = r_.column("pois", "osm_id");
  std::vector<std::string> suffixes;
  // Cutting the seven hex digits leaves "-n1"; the sort is there because the prefix comes from the
  // cell, so row id order need not follow node ids.
  for (const auto& [vid, v] : ids) suffixes.push_back(vid.substr(7));
  std::sort(suffixes.begin(), suffixes.end());
  EXPECT_THAT(suffixes, ElementsAre("-n1", "-n3"));
  ASSERT_OK_AND_ASSIGN(int64_t cell, geo::Encode(41.0, 29.0));
  EXPECT_TRUE(ids.contains(spatialID(&cell, "n1")));

  auto shown = r_.run(r_.user, "SHOW IMPORTS");
  ASSERT_OK(shown);
  ASSERT_EQ(shown->Rows.size(), 1u);
  EXPECT_THAT(vorn::testing::lines(shown->Rows)[0], StartsWith(id + "|osm|pois|done|2|"));
}

TEST_F(ImportTest, AllNodesAndAllTags) {
  std::string p = nodesFile("b.pbf", {{1, 10, 10, {{"addr:city", "A"}, {"name:de", "X"}, {"fixme", "f"}, {"id", "7"}}},
                                       {2, 20, 20, {}}});
  EXPECT_EQ(run(fmt::format("IMPORT OSM FROM '{}' INTO every WITH (ALL NODES, ALL TAGS)", p)), "done");
  EXPECT_EQ(r_.rowCount("every"), 2u);
  EXPECT_EQ(valueOf("every", "name_de", 1), "X");
  EXPECT_EQ(valueOf("every", "fixme", 1), "f");
  EXPECT_EQ(valueOf("every", "tag_id", 1), "7") << "a key the INSERT would refuse gets another name";
  EXPECT_FALSE(r_.table("every").Channel("tags").has_value());
  EXPECT_EQ(valueOf("every", "fixme", 2), "<none>");
}

TEST_F(ImportTest, BatchBoundary) {
  // 8192 is kImportBatchRows: the first file fills one batch exactly, the second leaves a single
  // row over, which must still be written when the file ends.
  for (int64_t n : {int64_t(8192), int64_t(8193)}) {
    std::string p = file(fmt::format("d{}.pbf", n), pbf::DenseFile(n, 8000, 1, true));
    std::string table = fmt::format("dense{}", n);
    std::string id = start(fmt::format("IMPORT OSM FROM '{}' INTO {}", p, table));
    jobs::Snapshot s = finished(id);
    EXPECT_EQ(s.State, "done") << s.Error;
    EXPECT_EQ(s.Rows, n);
    EXPECT_EQ(r_.rowCount(table), size_t(n));
    EXPECT_GT(s.ReadBytes, 0);
    EXPECT_EQ(s.TotalBytes, vorn::testing::FileSize(p));
  }
}

TEST_F(ImportTest, HighwayImport) {
  std::vector<pbf::TNode> nodes;
  for (int64_t i = 1; i <= 5; i++) nodes.push_back({i, 400000000 + i * 1000, 300000000 + i * 1000, {}});
  // Way 10 is an ordinary road with an empty attribute, way 11 has an empty highway value, way 12
  // refers to node 99, which the file lacks, and way 13 has no highway tag. Only 10 and 12 give
  // rows, three and two of them.
  std::vector<pbf::TWay> ways = {
      {10, {1, 2, 3}, {{"highway", "primary"}, {"name", "Main"}, {"lanes", ""}}},
      {11, {4, 5}, {{"highway", ""}}},
      {12, {1, 99, 3}, {{"highway", "residential"}}},
      {13, {4, 5}, {{"name", "not a road"}}},
  };
  std::string p = nodesFile("h.pbf", nodes, ways);
  EXPECT_EQ(run(fmt::format("IMPORT OSM HIGHWAYS FROM '{}' INTO roads", p)), "done");
  EXPECT_EQ(r_.rowCount("roads"), 5u);
  auto seq = r_.column("roads", "seq");
  std::vector<std::string> got;
  // Row ids are seven hex digits, a dash and a suffix, so cutting eight characters leaves, for
  // example, "w10-0".
  for (const auto& [vid, v] : seq) got.push_back(vid.substr(8) + "@" + std::to_string(v.I64));
  std::sort(got.begin(), got.end());
  // The missing node 99 leaves a gap: way 12 has 0 and 2, since the sequence number is the
  // position in the way, not a count of rows.
  EXPECT_THAT(got, ElementsAre("w10-0@0", "w10-1@1", "w10-2@2", "w12-0@0", "w12-2@2"));
  auto names = r_.column("roads", "name");
  auto highway = r_.column("roads", "highway");
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(highway.size(), 5u);
  EXPECT_FALSE(r_.table("roads").Channel("lanes").has_value()) << "an empty attribute is left out";
  EXPECT_TRUE(r_.table("roads").Channel("way_id")->Int);

  // Node 2 before node 1 breaks the rising order that cellCache::put demands, and that error ends
  // the job, not the statement.
  std::string unsorted = nodesFile("u.pbf", {{2, 1, 1, {}}, {1, 1, 1, {}}}, {{1, {1, 2}, {{"highway", "x"}}}});
  EXPECT_EQ(run(fmt::format("IMPORT OSM HIGHWAYS FROM '{}' INTO roads", unsorted)),
            "failed sql: this pbf's node ids are not sorted — unsupported source");
}

TEST_F(ImportTest, StatementRefusals) {
  ASSERT_EQ(r_.answer("CREATE ROWS TABLE fixed (a text)"), "CREATE TABLE");
  ASSERT_EQ(r_.answer("CREATE TABLE series (v float64)"), "CREATE TABLE");
  vorn::testing::WriteBytes(r_.dir.File("inside.pbf"), "");
  // This session has engines but is given no job registry, and both IMPORT and SHOW IMPORTS are
  // refused on it.
  sql::Session noJobs;
  noJobs.DB = r_.db;
  noJobs.Admin = true;
  noJobs.Engines = &testing::engines();
  struct Case {
    sql::Session* who;
    std::string stmt, want;
  };
  // Each refusal is the answer to the statement itself, so there is no job whose state would have
  // to be read.
  const std::vector<Case> cases = {
      {&r_.user, "IMPORT OSM FROM '/x.pbf' INTO t", "ERR sql: IMPORT needs an admin or the database owner"},
      {&r_.user, "CANCEL IMPORT 'imp-x'", "ERR sql: CANCEL IMPORT needs an admin or the database owner"},
      {&r_.owner, "IMPORT OSM FROM 'http://127.0.0.1:1/x.pbf' INTO t", "ERR sql: IMPORT from a URL needs an administrator"},
      {&noJobs, "IMPORT OSM FROM '/x.pbf' INTO t", "ERR sql: imports are not available on this node"},
      {&noJobs, "SHOW IMPORTS", "ERR sql: imports are not available on this node"},
      {&r_.admin, "IMPORT OSM FROM '/x.pbf' INTO fixed", "ERR sql: \"fixed\" exists and is not a flexible rows table"},
      {&r_.admin, "IMPORT OSM FROM '/x.pbf' INTO series", "ERR sql: \"series\" exists and is not a flexible rows table"},
      {&r_.owner, "IMPORT OSM FROM '" + r_.dir.File("inside.pbf") + "' INTO t",
       "ERR sql: IMPORT path \"" + r_.dir.File("inside.pbf") + "\" lies inside the data root — name a file outside it"},
      {&r_.owner, "CANCEL IMPORT 'nope'", "ERR sql: no import \"nope\" in this database"},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn::testing::answer(*c.who, c.stmt), c.want) << c.stmt;
  EXPECT_FALSE(r_.table("t").IsRows()) << "no refused IMPORT created its table";
}

TEST_F(ImportTest, FailuresOfTheSourceFailTheJob) {
  vorn::testing::FakeHTTP http;
  http.SetStatus(404);
  const std::string missing = files_.File("missing.pbf");
  // start expects the statement to succeed even though the file is missing; opening it is left to
  // the job, which then fails.
  EXPECT_THAT(run(fmt::format("IMPORT OSM FROM '{}' INTO a", missing)), StartsWith("failed sql: import source: open "));
  EXPECT_TRUE(r_.table("a").Flexible) << "the table is made before the job starts";
  const std::string url = fmt::format("http://127.0.0.1:{}/x.pbf", http.Port());
  EXPECT_EQ(run(fmt::format("IMPORT OSM FROM '{}' INTO a", url)), "failed sql: import source: " + url + " answered 404 X");
  EXPECT_EQ(run(fmt::format("IMPORT OSM FROM '{}' INTO a", file("junk.pbf", "not a pbf at all"))),
            "failed osmpbf: not an OSM PBF stream");
  // A file of zero bytes counts as an import without rows, unlike one whose content is not in the
  // format.
  EXPECT_EQ(run(fmt::format("IMPORT OSM FROM '{}' INTO a", file("empty.pbf", ""))), "done");
}

TEST_F(ImportTest, CancelEndsAStalledDownloadAndKeepsTheSlotFree) {
  vorn::testing::FakeHTTP http;
  http.Hold();
  const std::string url = fmt::format("http://127.0.0.1:{}/x.pbf", http.Port());
  std::string id = start(fmt::format("IMPORT OSM FROM '{}' INTO a", url));
  // Waiting for the request makes sure that the download is in progress before the second IMPORT
  // and the cancel are tried.
  http.WaitFor(1);
  EXPECT_THAT(r_.answer(fmt::format("IMPORT OSM FROM '{}' INTO b", url)),
              StartsWith("ERR jobs: an import is already running on \"app\""));
  EXPECT_EQ(r_.answer(fmt::format("CANCEL IMPORT '{}'", id), &r_.owner), "CANCEL IMPORT");
  // The server still holds its reply, so the job can reach this state only through the cancel test
  // that the download makes at each step, about once a second while it waits.
  jobs::Snapshot s = finished(id);
  EXPECT_EQ(s.State, "canceled");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(r_.answer(fmt::format("CANCEL IMPORT '{}'", id)), fmt::format("ERR jobs: \"{}\" already canceled", id));
  http.Release();
  EXPECT_EQ(run(fmt::format("IMPORT OSM FROM '{}' INTO b", file("e.pbf", ""))), "done") << "the slot is free again";
}

TEST_F(ImportTest, ShutdownCancelsRunningImportsAndRefusesNewOnes) {
  // A Statements object of its own, so that Shutdown does not touch the one the fixture's sessions
  // use.
  Statements bulk(Options{});
  sql::EngineSet set;
  set.Serve("rows", &rows::Engine());
  set.ServeBulk(&bulk);
  sql::Session s;
  s.DB = r_.db;
  s.Admin = true;
  s.Engines = &set;
  s.Jobs = &r_.jobs;
  vorn::testing::FakeHTTP http;
  http.Hold();
  const std::string url = fmt::format("http://127.0.0.1:{}/x.pbf", http.Port());
  std::string id = start(fmt::format("IMPORT OSM FROM '{}' INTO a", url), &s);
  http.WaitFor(1);
  bulk.Shutdown(std::chrono::seconds(30));
  // Read once without polling: Shutdown must have waited for the job to end before it returned.
  EXPECT_EQ(r_.jobs.Get(id)->Snapshot().State, "canceled") << "ended within the wait";
  // An empty local file imports without error elsewhere; here the statement itself is refused, so
  // no job starts.
  EXPECT_EQ(vorn::testing::answer(s, fmt::format("IMPORT OSM FROM '{}' INTO a", file("e.pbf", ""))),
            "ERR sql: the node is shutting down");
  http.Release();
}

}  // namespace
}  // namespace vorn::bulk
