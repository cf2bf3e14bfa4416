// OpenStreetMap imports end to end against the real executable: LISTEN v_jobs follows a job
// from its start to its end, a PBF extract served over HTTP by a loopback server (and its
// 404), CANCEL IMPORT of a stalled download keeping the batches written before it, and a
// SIGTERM during an import: exit status 0, the finished batches there after the restart.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "testing/fake_http.h"
#include "testing/pbf/pbf.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace pbf = vorn::testing::pbf;

// An extract of n tagged nodes, ids from 1, in blocks of 1000; frameEnds[k] is the byte
// offset after the header and k data blocks.
struct extract {
  std::string bytes;
  std::vector<size_t> frameEnds;
};
extract pois(int64_t n) {
  extract e;
  e.bytes = pbf::HeaderFrame();
  e.frameEnds.push_back(e.bytes.size());
  for (int64_t first = 1; first <= n; first += 1000) {
    std::vector<pbf::TNode> nodes;
    for (int64_t id = first; id < first + 1000 && id <= n; id++) {
      nodes.push_back({id, pbf::DenseLat(id), pbf::DenseLon(id), {{"amenity", "bench"}, {"name", fmt::format("n{}", id)}}});
    }
    pbf::BlockBuilder b;
    b.DenseGroup(nodes);
    e.bytes += pbf::Frame("OSMData", pbf::ZlibBlob(b.Encode()));
    e.frameEnds.push_back(e.bytes.size());
  }
  return e;
}

// One SHOW IMPORTS line split at '|': job, kind, tbl, state, rows, read_bytes, total_bytes,
// elapsed_ms, error.
using jobLine = std::vector<std::string>;

class ImportE2ETest : public e2e::NodeTest {
 protected:
  ImportE2ETest() : NodeTest("vorn_e2e_import") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    if (::access(e2e::kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    startNode();
  }

  std::string startImport(const std::string& source) {
    std::string job = psqlOut({fmt::format("IMPORT OSM FROM '{}' INTO pois", source)});
    EXPECT_THAT(job, StartsWith("imp-"));
    if (!job.empty()) job.pop_back();
    return job;
  }
  // The job's line of SHOW IMPORTS once until(line) holds (the last line seen when it does
  // not within a generous bound).
  jobLine waitJob(const std::string& job, const std::function<bool(const jobLine&)>& until) {
    jobLine line;
    for (int i = 0; i < 6000; i++) {
      for (const std::string& l : e2e::SplitLines(psqlOut({"SHOW IMPORTS"}))) {
        jobLine f = splitBars(l);
        if (!f.empty() && f[0] == job) line = f;
      }
      if (line.size() == 9 && until(line)) return line;
      ::usleep(10000);
    }
    ADD_FAILURE() << "job " << job << " did not reach the state waited for";
    return line;
  }
  jobLine waitEnd(const std::string& job) {
    return waitJob(job, [](const jobLine& l) { return l[3] != "running"; });
  }
  static jobLine splitBars(const std::string& s) {
    jobLine out;
    size_t at = 0;
    for (size_t bar; (bar = s.find('|', at)) != std::string::npos; at = bar + 1) out.push_back(s.substr(at, bar - at));
    out.push_back(s.substr(at));
    return out;
  }
  std::string count() { return psqlOut({"SELECT count(*) FROM pois"}); }
  // An import of e from http whose download stalls after 10 blocks, once it has written its
  // first batch and the transfer waits; returns the job.
  std::string stalledImport(testing::FakeHTTP& http, const extract& e) {
    http.SetBody(e.bytes, e.frameEnds[10]);
    const std::string job = startImport(fmt::format("http://127.0.0.1:{}/pois.pbf", http.Port()));
    jobLine running = waitJob(job, [](const jobLine& l) { return l[4] != "0" || l[3] != "running"; });
    EXPECT_EQ(running.size(), 9u);
    if (running.size() == 9) {
      EXPECT_EQ(running[3], "running");
      EXPECT_EQ(running[4], "8192");
    }
    http.WaitStalled();
    return job;
  }
};

TEST_F(ImportE2ETest, ListenFollowsTheJobFromItsStartToItsEnd) {
  const extract e = pois(20000);
  const std::string file = dir_.File("pois.pbf");
  testing::WriteBytes(file, e.bytes);
  testing::Conn c = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(testing::Exec(c.get(), "LISTEN v_jobs").ok);
  testing::Answer started = testing::Exec(c.get(), fmt::format("IMPORT OSM FROM '{}' INTO pois", file));
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_EQ(started.rows.size(), 1u);
  const std::string job = started.rows[0][0];

  std::vector<std::string> got = testing::WaitNotifications(c.get(), [](const std::vector<std::string>& seen) {
    return !seen.empty() && seen.back().find("\"state\":\"running\"") == std::string::npos;
  });
  ASSERT_GE(got.size(), 2u);
  const std::string head = fmt::format(R"({{"job":"{}","kind":"osm","db":"d1","table":"pois","state":")", job);
  EXPECT_THAT(got.front(), StartsWith(head + R"(running","rows":0,"read_bytes":0,)"));
  EXPECT_THAT(got.back(), StartsWith(head + R"(done","rows":20000,)"));
  EXPECT_THAT(got.back(), HasSubstr(fmt::format(R"("total_bytes":{},)", e.bytes.size())));
  EXPECT_THAT(got.back(), HasSubstr(R"("finished_ms":)"));
  EXPECT_THAT(got.back(), ::testing::Not(HasSubstr(R"("error")")));
  for (const std::string& p : got) EXPECT_THAT(p, StartsWith(head)) << "another job's event";
  EXPECT_EQ(count(), "20000\n");
}

TEST_F(ImportE2ETest, SourceServedOverHTTPAndOneAnswering404) {
  const extract e = pois(3000);
  testing::FakeHTTP http;
  http.SetBody(e.bytes);
  const std::string url = fmt::format("http://127.0.0.1:{}/extract/pois.pbf", http.Port());
  jobLine done = waitEnd(startImport(url));
  ASSERT_EQ(done.size(), 9u);
  EXPECT_EQ(done[3], "done") << done[8];
  EXPECT_EQ(done[4], "3000");
  EXPECT_EQ(done[6], std::to_string(e.bytes.size())) << "the content length is the total";
  EXPECT_EQ(count(), "3000\n");
  ASSERT_EQ(http.Requests().size(), 1u);
  EXPECT_EQ(http.Requests()[0].Method, "GET");
  EXPECT_EQ(http.Requests()[0].Target, "/extract/pois.pbf");

  http.SetStatus(404);
  const std::string gone = fmt::format("http://127.0.0.1:{}/gone.pbf", http.Port());
  jobLine failed = waitEnd(startImport(gone));
  ASSERT_EQ(failed.size(), 9u);
  EXPECT_EQ(failed[3], "failed");
  EXPECT_EQ(failed[4], "0");
  EXPECT_EQ(failed[8], fmt::format("sql: import source: {} answered 404 X", gone));
  EXPECT_EQ(count(), "3000\n");
}

// The download stalls after 10000 nodes: one batch of 8192 rows is written, the rest waits in
// the open batch. CANCEL IMPORT ends the transfer at once and keeps the written batch.
TEST_F(ImportE2ETest, CancelOfAStalledDownloadKeepsTheBatchesWrittenBefore) {
  const extract e = pois(20000);
  testing::FakeHTTP http;
  const std::string job = stalledImport(http, e);

  testing::Conn c = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  ASSERT_NE(c, nullptr);
  testing::Answer cancel = testing::Exec(c.get(), fmt::format("CANCEL IMPORT '{}'", job));
  ASSERT_TRUE(cancel.ok) << cancel.error;
  EXPECT_EQ(cancel.tag, "CANCEL IMPORT");
  jobLine canceled = waitEnd(job);
  ASSERT_EQ(canceled.size(), 9u);
  EXPECT_EQ(canceled[3], "canceled");
  EXPECT_EQ(canceled[4], "8192");
  EXPECT_EQ(canceled[8], "") << "a canceled job carries no error";
  EXPECT_EQ(count(), "8192\n");
  http.Release();

  // The database's import slot is free again.
  const std::string file = dir_.File("pois.pbf");
  testing::WriteBytes(file, e.bytes);
  EXPECT_EQ(waitEnd(startImport(file))[3], "done");
  EXPECT_EQ(count(), "20000\n");
}

TEST_F(ImportE2ETest, SigtermDuringAnImportKeepsItsFinishedBatches) {
  const extract e = pois(20000);
  testing::FakeHTTP http;
  stalledImport(http, e);

  // The stalled transfer does not hold the shut-down: the import is cancelled and ends.
  node_->Signal(SIGTERM);
  ASSERT_EQ(node_->Wait(), 0) << node_->Stderr();
  http.Release();

  startNode();
  EXPECT_EQ(count(), "8192\n");
  EXPECT_EQ(psqlOut({"SHOW IMPORTS"}), "") << "jobs live in memory only";
  const std::string file = dir_.File("pois.pbf");
  testing::WriteBytes(file, e.bytes);
  EXPECT_EQ(waitEnd(startImport(file))[3], "done");
  EXPECT_EQ(count(), "20000\n");
}

}  // namespace
}  // namespace vorn
