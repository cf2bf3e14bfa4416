// The node's line-protocol server end to end: the real executable on a temporary root, lines
// sent over real TCP sockets, the created columns and the ingest report read over the
// PostgreSQL port, the rows read back from the data root once the node has stopped, and no
// line lost under load or to a SIGKILL after the node reported the lines.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <limits>
#include <map>
#include <thread>

#include "auth/auth.h"
#include "dbm/dbm.h"
#include "e2e_support.h"
#include "testing/loopback.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using testing::NodeProcess;

// One value of a stored column at one time.
struct cell {
  int64_t TS = 0;
  record::Value Val;
};

class ILPTest : public e2e::NodeTest {
 protected:
  ILPTest() : NodeTest("vorn_e2e_ilp") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ilpPort_ = testing::FreePort();
    testing::WriteBytes(conf_, testing::ILPNodeConfig(root_, pgPort_, ilpPort_, "metrics"));
    ASSERT_NE(e2e::PrepareRoot(root_, "metrics"), nullptr);
    start();
  }

  void start() {
    node_ = NodeProcess::Start(bin_, {"-config", conf_});
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitForStderr(fmt::format("ilp listening: 127.0.0.1:{} → db metrics", ilpPort_)))
        << node_->Stderr();
  }
  void stop() {
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(), 0) << node_->Stderr();
  }

  // Sends text on a new connection and closes it.
  void sendLines(std::string_view text) {
    int fd = testing::DialLoopback(ilpPort_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(testing::SendAll(fd, text));
    ::close(fd);
  }

  // The lines counts of every "disconnected" line of node.log.
  std::vector<int64_t> disconnectCounts() {
    std::vector<int64_t> out;
    std::string log = nodeLog();
    constexpr std::string_view kMark = " disconnected (";
    for (size_t at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at + 1)) {
      if (log.rfind("ilp: ", at) < log.rfind('\n', at) + 1) continue;  // not an ilp line
      out.push_back(std::atoll(log.c_str() + at + kMark.size()));
    }
    return out;
  }

  testing::Conn pg() { return testing::Connect(pgPort_, "admin", "adminpw", "metrics"); }
  void exec(const std::string& sql) {
    testing::Answer a = testing::Exec(pg().get(), sql);
    EXPECT_TRUE(a.ok) << sql << ": " << a.error;
  }
  // The rows of one statement's result, cells joined by '|'.
  std::vector<std::string> query(const std::string& sql) {
    testing::Answer a = testing::Exec(pg().get(), sql);
    EXPECT_TRUE(a.ok) << sql << ": " << a.error;
    return a.Lines();
  }

  // Read from the data root while no node runs: table -> column -> entity -> cells.
  using stored = std::map<std::string, std::map<std::string, std::map<std::string, std::vector<cell>>>>;
  stored readBack() {
    stored out;
    auto mgr = dbm::NewManager(root_, engine::Options{});
    EXPECT_OK(mgr);
    if (!mgr.has_value()) return out;
    auto db = (*mgr)->Open("metrics");
    EXPECT_OK(db);
    for (const catalog::Table& t : (*db)->Cat().Tables()) {
      auto ents = (*db)->Store().Entities(t.ID);
      EXPECT_OK(ents);
      for (const catalog::Channel& ch : t.Channels) {
        auto& byEnt = out[t.Name][ch.Name];
        for (const std::string& e : *ents) {
          Error err = (*db)->Store().ScanChannel(
              t.ID, ch.ID, e, std::numeric_limits<int64_t>::min() + 1, std::numeric_limits<int64_t>::max(),
              [&](const engine::Sample& s) {
                byEnt[e].push_back({s.TS, s.Val});
                return Error();
              });
          EXPECT_OK(err);
        }
      }
    }
    EXPECT_OK((*mgr)->Close());
    return out;
  }
  int ilpPort_ = 0;
};

TEST_F(ILPTest, LinesLandInTables) {
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (const char* ddl : {"CREATE TABLE dev (v DOUBLE) WITH (ENTITY UUID)", "CREATE TABLE place (pos GEO)",
                          "CREATE TABLE synced (v DOUBLE) WITH (SYNC)"}) {
    exec(ddl);
  }
  int64_t before = ms();
  sendLines(
      "# a comment, then a blank line\n"
      "\n"
      "kinds,entity=a,host=h1 f=1.5,i=-7i,u=8u,b=true,s=\"say \\\"hi\\\", all\",h=0x1p-2 1700000000123456789\n"
      "kinds,entity=a f=2,i=9i,b=F 1700000001999999999\r\n"
      "esc\\ table,entity=x\\,y v=1 -1500000\n"
      "clock,entity=a v=1\n"
      // Each refusal, logged with its own line.
      "kinds,entity=a f=1 2 3\n"
      "kinds f=1\n"
      "kinds,entity=a f=1 soon\n"
      "kinds,entity=a f\n"
      "kinds,entity=a v_x=1\n"
      "kinds,entity=a i=1.5\n"
      "kinds,entity=a s=1\n"
      "kinds,entity=a b=3\n"
      "kinds,entity=a i=zzi\n"
      "kinds,entity=a f=zz\n"
      // Tables made over SQL: an ENTITY UUID table, a geo column, a synced table.
      "dev,entity=abc v=1\n"
      "dev,entity=0A1B2C3D-0000-4000-8000-00000000000F v=2 1000000\n"
      "place,entity=a pos=1\n"
      "place,entity=a pos=\"north\"\n"
      "place,entity=a pos=\"1.5,2.5\" 1000000\n"
      "synced,entity=a v=1 1000000\n"
      "synced,entity=a v=2 2000000\n");
  ASSERT_TRUE(waitLog("disconnected (8 lines in ")) << nodeLog();
  int64_t after = ms();
  std::string log = nodeLog();
  EXPECT_NE(log.find("INFO  ilp: client connected from 127.0.0.1:"), std::string::npos) << log;
  for (const char* why : {
           "ilp: malformed line",
           "ilp: measurement and an entity tag are required",
           "ilp: bad timestamp \"soon\"",
           "ilp: bad field \"f\"",
           "ilp: field \"v_x\" is reserved — the v prefix is the engine's (v_seq rides every synced table)",
           "ilp: field \"i\" is int, expects a whole number",
           "ilp: field \"s\" is string in the catalog",
           "ilp: field \"b\" is bool, expects true/false or 0/1",
           "ilp: bad integer \"zzi\"",
           "ilp: bad value \"zz\"",
           "ilp: entity \"abc\" is not a UUID — table \"dev\" declares ENTITY UUID",
           "ilp: field \"pos\" is geo, expects \"lat,lon\"",
           "ilp: field \"pos\": geo: \"north\" is not \"lat,lon\"",
       }) {
    EXPECT_NE(log.find(fmt::format(": {}\n", why)), std::string::npos) << why << "\n" << log;
    EXPECT_NE(log.find("WARN  ilp: dropped line from 127.0.0.1:"), std::string::npos) << log;
  }

  // The columns ingest created, with their kinds; tags are no columns.
  EXPECT_EQ(query("SHOW COLUMNS FROM kinds"),
            (std::vector<std::string>{"entity|string|NULL|NULL|t", "ts|int64|NULL|NULL|t",
                                      "f|float64|none|NULL|f", "i|int64|none|NULL|f",
                                      "u|int64|none|NULL|f", "b|bool|none|NULL|f",
                                      "s|string|none|NULL|f", "h|float64|none|NULL|f"}));

  // Every row read back over the PostgreSQL port: nanoseconds truncated to milliseconds,
  // each value in its column's kind, fields a line did not carry NULL.
  EXPECT_EQ(query("SELECT * FROM kinds"),
            (std::vector<std::string>{"a|1700000000123|1.5|-7|8|t|say \"hi\", all|0.25",
                                      "a|1700000001999|2|9|NULL|f|NULL|NULL"}));
  EXPECT_EQ(query("SELECT count(*) FROM kinds"), std::vector<std::string>{"2"});
  auto clock = query("SELECT ts, v FROM clock");
  ASSERT_EQ(clock.size(), 1u);
  int64_t ts = std::atoll(clock[0].c_str());
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(clock[0].substr(clock[0].find('|')), "|1");
  EXPECT_EQ(query("SELECT * FROM dev"), std::vector<std::string>{"0A1B2C3D-0000-4000-8000-00000000000F|1|2"});
  // The cell centre of the point, as geo writes it.
  EXPECT_EQ(query("SELECT * FROM place"), std::vector<std::string>{"a|1|1.5000000,2.4999999"});
  EXPECT_EQ(query("SELECT ts, v, v_seq FROM synced"), (std::vector<std::string>{"1|1|1", "2|2|2"}));

  // A measurement with a space is no SQL name: read from the data root.
  stop();
  stored s = readBack();
  auto& esc = s["esc table"]["v"]["x,y"];
  ASSERT_EQ(esc.size(), 1u);
  EXPECT_EQ(esc[0].TS, -1);
  EXPECT_EQ(esc[0].Val, record::Value::OfF64(1));
}

TEST_F(ILPTest, LongLineEndsTheConnection) {
  int fd = testing::DialLoopback(ilpPort_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "long,entity=a v=1 1000000\n"));
  std::string big = "long,entity=a s=\"" + std::string(2 << 20, 'x');
  testing::SendAll(fd, big);  // the node stops reading after 1 MiB
  ASSERT_TRUE(waitLog("disconnected (1 lines in ")) << nodeLog();
  ::close(fd);
  EXPECT_EQ(nodeLog().find("WARN"), std::string::npos) << nodeLog();
}

TEST_F(ILPTest, IngestReportOnSessions) {
  testing::Conn conn = pg();
  PGconn* c = conn.get();
  testing::Answer listen = testing::Exec(c, "LISTEN v_sessions");
  ASSERT_TRUE(listen.ok) << listen.error;
  sendLines("rep,entity=a v=1 1000000\nrep,entity=a v=2 2000000\nrep,entity=b v=3 1000000\n");
  std::string payload;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (payload.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{PQsocket(c), POLLIN, 0};
    ::poll(&p, 1, 100);
    PQconsumeInput(c);
    while (PGnotify* n = PQnotifies(c)) {
      std::string_view e = n->extra;
      if (e.find("\"event\":\"ingest\"") != std::string_view::npos) payload = e;
      PQfreemem(n);
    }
  }
  EXPECT_EQ(payload, R"({"event":"ingest","rows":3,"db":"metrics"})");
}

// Lines "m,entity=dev-NNNN f0=..,f1=..i,f2=..,f3=.. ts" of one sender: unique (entity, ts).
std::string senderChunk(int sender, int64_t from, int64_t to) {
  std::string out;
  out.reserve(size_t(to - from) * 80);
  for (int64_t i = from; i < to; i++) {
    int64_t tsMs = 1'700'000'000'000 + int64_t(sender) * 10'000'000 + i;
    fmt::format_to(std::back_inserter(out), "load,entity=dev-{:04d} f0={}.5,f1={}i,f2={},f3={} {}000000\n",
                   i % 1000, i % 97, i, sender, i % 2 == 0 ? "true" : "false", tsMs);
  }
  return out;
}

// The connection limit is a setting of [listen]: past ilp_max_conns a connection is closed at
// once, with a warning in node.log, while the connections within it go on being served.
TEST_F(ILPTest, ConnectionLimitIsASetting) {
  stop();
  testing::WriteBytes(conf_, testing::ILPNodeConfig(root_, pgPort_, ilpPort_, "metrics") + "ilp_max_conns = 2\n");
  start();
  std::vector<int> held;
  for (int i = 0; i < 2; i++) {
    held.push_back(testing::DialLoopback(ilpPort_));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(waitLog("ilp: client connected from", 2)) << nodeLog();
  int extra = testing::DialLoopback(ilpPort_);
  ASSERT_GE(extra, 0);
  pollfd p{extra, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);  // closed by the node: readable at its end
  char b;
  EXPECT_LE(::read(extra, &b, 1), 0);
  ::close(extra);
  EXPECT_TRUE(waitLog("ilp: 2 connections are open; refused")) << nodeLog();
  for (size_t i = 0; i < held.size(); i++) {
    ASSERT_TRUE(testing::SendAll(held[i], fmt::format("lim,entity=e{} v=1 1000000\n", i)));
    ::close(held[i]);
  }
  ASSERT_TRUE(waitLog("disconnected (1 lines in ", 2)) << nodeLog();
  EXPECT_EQ(query("SELECT count(*) FROM lim"), std::vector<std::string>{"2"});
}

// Twenty writers without pause, every row in one 28-day bucket, strict with a 5 ms group
// commit (the flood that once took the node past 6 GB): the node's resident memory stays
// below 1.5 GB with the default budgets while folds and compactions keep up or the senders
// are held back, and every line is stored.
TEST_F(ILPTest, FloodStaysWithinTheMemoryBudgets) {
  stop();
  testing::WriteBytes(conf_, testing::ILPNodeConfig(root_, pgPort_, ilpPort_, "metrics") +
                                 "[engine]\ngroup_commit = \"5ms\"\n");
  start();
  constexpr int kSenders = 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int64_t kLines = 50'000;  // an instrumented node is slow and large: no memory bound
#else
  constexpr int64_t kLines = 1'500'000;
#endif
  constexpr int64_t kBatch = 100;
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  std::thread watch([&] {
    while (!done.load()) {
      int64_t rss = node_->ResidentBytes();
      if (rss > peak.load()) peak = rss;
      ::usleep(20'000);
    }
  });
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; k++) {
    senders.emplace_back([&, k] {
      int fd = testing::DialLoopback(ilpPort_);
      ASSERT_GE(fd, 0);
      std::string batch;
      for (int64_t j = 0; j < kLines; j += kBatch) {
        batch.clear();
        for (int64_t x = j; x < j + kBatch; x++) {
          fmt::format_to(std::back_inserter(batch), "ilp_r,entity=k{} v={}i,f={}.5,s=\"k{}-{}\" {}\n", k, x, x, k, x,
                         1'700'000'000'000'000'000 + x * 1'000'000);
        }
        ASSERT_TRUE(testing::SendAll(fd, batch));
      }
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(waitLog(fmt::format("disconnected ({} lines in ", kLines), kSenders)) << nodeLog();
  done = true;
  watch.join();
  EXPECT_EQ(query("SELECT count(*) FROM ilp_r"), std::vector<std::string>{std::to_string(kSenders * kLines)});
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak.load(), int64_t(1536) << 20) << "peak resident memory " << (peak.load() >> 20) << " MiB";
#endif
}

// Eight senders of a million lines each into a strict database: once the senders have closed,
// count(*) is every line sent, and a node killed after it reported the lines of the closed
// connections keeps every one of them.
TEST_F(ILPTest, NoLineLost) {
  constexpr int kSenders = 8;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int64_t kLines = 100'000;  // the instrumented node is ten times slower
#else
  constexpr int64_t kLines = 1'000'000;
#endif
  auto run = [&](int firstSender) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++) {
      senders.emplace_back([&, s] {
        int fd = testing::DialLoopback(ilpPort_);
        ASSERT_GE(fd, 0);
        for (int64_t at = 0; at < kLines; at += 50'000) {
          ASSERT_TRUE(testing::SendAll(fd, senderChunk(firstSender + s, at, std::min(kLines, at + 50'000))));
        }
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
  };

  run(0);
  ASSERT_TRUE(waitLog(fmt::format("disconnected ({} lines in ", kLines), kSenders)) << nodeLog();
  int64_t reported = 0;
  for (int64_t n : disconnectCounts()) reported += n;
  EXPECT_EQ(reported, kSenders * kLines);
  EXPECT_EQ(query("SELECT count(*) FROM load"), std::vector<std::string>{std::to_string(kSenders * kLines)});
  node_->Signal(SIGKILL);
  node_->Wait();

  start();
  EXPECT_EQ(query("SELECT count(*) FROM load"), std::vector<std::string>{std::to_string(kSenders * kLines)});
}

}  // namespace
}  // namespace vorn
