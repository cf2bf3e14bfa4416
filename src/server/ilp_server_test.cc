// The ingest server in-process: what IngestLine writes and refuses, a connection's reading
// and log lines (over a socket pair), batching in strict durability, synced tables, the
// ingest report and the shut-down.
#include "server/ilp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <limits>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "obs/obs.h"
#include "testing/loopback.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

// A connection's lifetime in its disconnect line depends on how loaded the machine is.
std::string withoutDuration(const std::string& line) {
  static const std::regex secs(" in [0-9]+s\\)$");
  return std::regex_replace(line, secs, " in Ns)");
}

struct sample {
  std::string Entity;
  int64_t TS = 0;
  record::Value Val;
  friend bool operator==(const sample&, const sample&) = default;
};

std::ostream& operator<<(std::ostream& os, const sample& s) {
  return os << s.Entity << "@" << s.TS << "=" << int(s.Val.Kind) << ":" << s.Val.F64 << "/"
            << s.Val.I64 << "/" << s.Val.Str;
}

class failingResolver final : public DBResolver {
 public:
  Result<std::shared_ptr<dbm::DB>> Open(std::string_view) override { return dbm::ErrNoDB; }
};

class ILPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = dbm::NewManager(dir_.File("root"), engine::Options{});
    ASSERT_OK(m);
    mgr_ = std::move(*m);
    mgr_->SetBus(&bus_);
    ASSERT_OK(mgr_->Create("d"));
    resolver_ = std::make_unique<ManagerResolver>(mgr_.get());
    srv_.DBs = resolver_.get();
    srv_.Name = "d";
    srv_.Obs = &log_;
    srv_.Conns = &sessions_;
  }
  void TearDown() override {
    srv_.Shutdown();
    ASSERT_OK(mgr_->Close());
  }

  dbm::DB& db() {
    auto d = mgr_->Open("d");
    EXPECT_OK(d);
    return **d;
  }
  std::optional<catalog::Table> table(std::string_view name) { return db().Cat().TableByName(name); }
  // Every stored value of the column, by entity and time.
  std::vector<sample> samples(std::string_view tableName, std::string_view col) {
    return samplesOf(db(), tableName, col);
  }
  static std::vector<sample> samplesOf(dbm::DB& db, std::string_view tableName, std::string_view col) {
    std::vector<sample> out;
    auto t = db.Cat().TableByName(tableName);
    if (!t.has_value()) return out;
    auto ch = t->Channel(col);
    if (!ch.has_value()) return out;
    auto ents = db.Store().Entities(t->ID);
    EXPECT_OK(ents);
    for (const std::string& e : *ents) {
      Error err = db.Store().ScanChannel(t->ID, ch->ID, e, std::numeric_limits<int64_t>::min() + 1,
                                           std::numeric_limits<int64_t>::max(),
                                           [&](const engine::Sample& s) {
                                             out.push_back({e, s.TS, s.Val});
                                             return Error();
                                           });
      EXPECT_OK(err);
    }
    return out;
  }
  std::vector<std::string> logLines(std::string_view level) {
    std::vector<std::string> out;
    for (const obs::Entry& e : log_.Tail(0)) {
      if (e.Level == level) out.push_back(e.Msg);
    }
    return out;
  }
  // Runs one connection over a socket pair: sends input, closes the sending side and waits
  // for the connection's end.
  void runConn(std::string_view input) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread conn([&] { srv_.handle(sv[1]); });
    std::string_view left = input;
    while (!left.empty()) {
      ssize_t n = ::send(sv[0], left.data(), left.size(), MSG_NOSIGNAL);
      if (n < 0) break;  // the connection ended early (a line too long)
      left.remove_prefix(size_t(n));
    }
    ::shutdown(sv[0], SHUT_WR);
    conn.join();
    ::close(sv[0]);
  }

  testing::TempDir dir_{"vorn_ilp"};
  bus::Bus bus_;
  obs::Log log_{1000, &bus_};
  obs::Sessions sessions_{&bus_};
  std::unique_ptr<dbm::Manager> mgr_;
  std::unique_ptr<ManagerResolver> resolver_;
  ILPServer srv_;
};

record::Value F(double v) { return record::Value::OfF64(v); }
record::Value I(int64_t v) { return record::Value::OfI64(v); }
record::Value S(std::string v) { return record::Value::OfString(std::move(v)); }

TEST_F(ILPServerTest, LinesBecomeRows) {
  struct tc {
    std::string line;
    std::string table, col;
    std::vector<sample> want;
  };
  const std::vector<tc> cases = {
      {"cpu,entity=a f=1 1500000000", "cpu", "f", {{"a", 1500, F(1)}}},
      // Nanoseconds truncated toward zero.
      {"neg,entity=a f=1 -1500000", "neg", "f", {{"a", -1, F(1)}}},
      {"neg0,entity=a f=2 -999999", "neg0", "f", {{"a", 0, F(2)}}},
      {"hex,entity=a f=0x1p4,g=-inf 1000000", "hex", "f", {{"a", 1, F(16)}}},
      // Quoting: a space and a comma stay inside one string; an escaped quote is a quote.
      {R"(msg,entity=a s="hello, world \"x\"" 1000000)", "msg", "s", {{"a", 1, S("hello, world \"x\"")}}},
      // Escapes in the measurement and the entity; other tags ignored, a later entity wins.
      {R"(my\ t,host=h,entity=x,v_x=1,entity=a\,b f=3 2000000)", "my t", "f", {{"a,b", 2, F(3)}}},
      {"ints,entity=a n=5i,u=7u,w=-5u 1000000", "ints", "w", {{"a", 1, I(-5)}}},
      {"bools,entity=a b=T 1000000", "bools", "b", {{"a", 1, F(1)}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    Error err = srv_.IngestLine(c.line);
    ASSERT_OK(err);
    EXPECT_EQ(samples(c.table, c.col), c.want);
  }
  // Tags are not columns; created columns carry the kind of their first value.
  auto my = table("my t");
  ASSERT_TRUE(my.has_value());
  EXPECT_FALSE(my->Channel("host").has_value());
  auto ints = table("ints");
  ASSERT_TRUE(ints.has_value());
  for (const char* c : {"n", "u", "w"}) {
    auto ch = ints->Channel(c);
    ASSERT_TRUE(ch.has_value()) << c;
    EXPECT_EQ(ch->Kind, record::KindI64);
    EXPECT_TRUE(ch->Int);
  }
  auto b = table("bools")->Channel("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Kind, record::KindF64);
  EXPECT_TRUE(b->Bool);
  EXPECT_EQ(srv_.PendingRows(), int64_t(cases.size()));
}

TEST_F(ILPServerTest, LineWithoutTimestampTakesTheCurrentTime) {
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = ms();
  ASSERT_OK(srv_.IngestLine("cpu,entity=a f=1"));
  int64_t after = ms();
  auto got = samples("cpu", "f");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].TS, before);
  EXPECT_LE(got[0].TS, after);
}

TEST_F(ILPServerTest, RefusedLines) {
  {
    catalog::TableSpec rows;
    rows.Rows = true;
    ASSERT_OK(db().Cat().CreateTableSpec("reg", rows, {}));
    catalog::TableSpec uuid;
    uuid.EntityUUID = true;
    ASSERT_OK(db().Cat().CreateTableSpec("dev", uuid, {}));
    catalog::ChannelSpec pos;
    pos.Name = "pos";
    pos.Kind = record::KindI64;
    pos.Geo = true;
    ASSERT_OK(db().Cat().CreateTableSpec("geo", catalog::TableSpec{}, {pos}));
    ASSERT_OK(db().Cat().CreateTableSpec(std::string(80, 'q'), catalog::TableSpec{}, {}));
  }
  // Columns made by earlier lines: f int64, b bool, s string.
  ASSERT_OK(srv_.IngestLine("k,entity=a f=1i,b=true,s=\"x\" 1000000"));
  struct tc {
    std::string line, want;
  };
  const std::vector<tc> cases = {
      {"k,entity=a f=1 2 3", "ilp: malformed line"},
      {"k,entity=a  f=1", "ilp: malformed line"},
      {"k,entity=a", "ilp: malformed line"},
      {"k f=1", "ilp: measurement and an entity tag are required"},
      {"k,entity= f=1", "ilp: measurement and an entity tag are required"},
      {",entity=a f=1", "ilp: measurement and an entity tag are required"},
      {"k,entity=a f=1 12x", "ilp: bad timestamp \"12x\""},
      {"k,entity=a f=1,g 1000000", "ilp: bad field \"g\""},
      {"k,entity=a v_x=1", "ilp: field \"v_x\" is reserved — the v prefix is the engine's (v_seq rides every synced table)"},
      {"k,entity=a _x=1", "ilp: field \"_x\" is reserved — the v prefix is the engine's (v_seq rides every synced table)"},
      {"k,entity=a g=12xi", "ilp: bad integer \"12xi\""},
      {"k,entity=a g=18446744073709551615u", "ilp: bad integer \"18446744073709551615u\""},
      {"k,entity=a g=abc", "ilp: bad value \"abc\""},
      {"k,entity=a g=1e999", "ilp: bad value \"1e999\""},
      {"k,entity=a f=2.5", "ilp: field \"f\" is int, expects a whole number"},
      {"k,entity=a f=nan", "ilp: field \"f\" is int, expects a whole number"},
      {"k,entity=a f=1e19", "ilp: field \"f\" value 1e+19 is out of int64 range"},
      {"k,entity=a f=\"s\"", "ilp: field \"f\" is int64 in the catalog"},
      {"k,entity=a s=1", "ilp: field \"s\" is string in the catalog"},
      {"k,entity=a b=2", "ilp: field \"b\" is bool, expects true/false or 0/1"},
      {"reg,entity=a f=1", "ilp: \"reg\" is a rows table — ILP carries observations, not registry rows"},
      {"dev,entity=abc f=1", "ilp: entity \"abc\" is not a UUID — table \"dev\" declares ENTITY UUID"},
      {"geo,entity=a pos=1", "ilp: field \"pos\" is geo, expects \"lat,lon\""},
      {"geo,entity=a pos=\"north\"", "ilp: field \"pos\": geo: \"north\" is not \"lat,lon\""},
      {"geo,entity=a pos=\"" + std::string(65, '1') + "\"", "ilp: field \"pos\" is geo, expects \"lat,lon\""},
      // Names a line would create are bounded; quoted input is cut.
      {std::string(64, 'm') + ",entity=a f=1",
       "ilp: measurement name \"" + std::string(64, 'm') + "\" is longer than 63 bytes"},
      {std::string(200, 'm') + ",entity=a f=1",
       "ilp: measurement name \"" + std::string(128, 'm') + "\"\u2026 is longer than 63 bytes"},
      {"k,entity=a " + std::string(64, 'g') + "=1",
       "ilp: field name \"" + std::string(64, 'g') + "\" is longer than 63 bytes"},
      {"k,entity=a g=" + std::string(300, '9') + "x", "ilp: bad value \"" + std::string(128, '9') + "\"\u2026"},
      {"k,entity=a f=1 " + std::string(300, '7') + "x", "ilp: bad timestamp \"" + std::string(128, '7') + "\"\u2026"},
      {"dev,entity=" + std::string(300, 'e') + " f=1",
       "ilp: entity \"" + std::string(128, 'e') + "\"\u2026 is not a UUID \u2014 table \"dev\" declares ENTITY UUID"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    Error err = srv_.IngestLine(c.line);
    EXPECT_EQ(err.message(), c.want);
  }
  // Nothing of a refused line was written.
  EXPECT_EQ(samples("k", "f").size(), 1u);
  EXPECT_FALSE(table(std::string(64, 'm')).has_value());
  EXPECT_FALSE(table("k")->Channel(std::string(64, 'g')).has_value());
  EXPECT_EQ(srv_.PendingRows(), 1);

  // What the same columns accept.
  const std::vector<std::string> accepted = {
      std::string(63, 'm') + ",entity=a " + std::string(63, 'g') + "=1 1000000",  // names at the bound
      std::string(80, 'q') + ",entity=a f=1 1000000",  // a table made over SQL takes any length
      "k,entity=a f=2.0 2000000",   // a whole float into int64
      "k,entity=a b=1i 2000000",    // 0/1 integers into a bool column
      "k,entity=a b=0 3000000",
      "geo,entity=a pos=\"1.5,2.5\" 1000000",
      "dev,entity=0A1B2C3D-0000-4000-8000-00000000000F f=1 1000000",
  };
  for (const std::string& l : accepted) EXPECT_OK(srv_.IngestLine(l)) << l;
  auto f = samples("k", "f");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1], (sample{"a", 2, I(2)}));
  EXPECT_EQ(samples("k", "b").size(), 3u);
  EXPECT_EQ(samples("geo", "pos").size(), 1u);
}

TEST_F(ILPServerTest, FailedLineKeepsTheColumnsItCreated) {
  Error err = srv_.IngestLine("t,entity=a fresh=1,bad=zz 1000000");
  EXPECT_EQ(err.message(), "ilp: bad value \"zz\"");
  auto t = table("t");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->Channel("fresh").has_value());
  EXPECT_TRUE(samples("t", "fresh").empty());
}

TEST_F(ILPServerTest, DatabaseOpenErrorIsTheLineError) {
  failingResolver bad;
  ILPServer s;
  s.DBs = &bad;
  s.Name = "nope";
  EXPECT_TRUE(s.IngestLine("t,entity=a f=1").Is(dbm::ErrNoDB));
}

TEST_F(ILPServerTest, ConnectionReadsLinesAndLogs) {
  runConn(
      "# a comment\n"
      "\n"
      "   \n"
      "c,entity=a f=1 1000000\r\n"
      "c,entity=a f=1 2 3\n"
      "  c,entity=b f=2 2000000  \n"
      "c,entity=c f=3 3000000");  // the last line ends at the end of the stream
  auto got = samples("c", "f");
  EXPECT_EQ(got, (std::vector<sample>{{"a", 1, F(1)}, {"b", 2, F(2)}, {"c", 3, F(3)}}));
  auto info = logLines("INFO");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "ilp: client connected from unix (database d)");
  EXPECT_EQ(withoutDuration(info[1]), "ilp: unix disconnected (3 lines in Ns)");
  EXPECT_EQ(logLines("WARN"),
            std::vector<std::string>{"ilp: dropped line from unix: ilp: malformed line"});
  EXPECT_TRUE(sessions_.List().empty());
}

TEST_F(ILPServerTest, LineTooLongEndsTheConnection) {
  std::string input = "c,entity=a f=1 1000000\n";
  input += "c,entity=a f=\"" + std::string(2 << 20, 'x');
  input += "\"\nc,entity=a f=2 2000000\n";
  runConn(input);
  EXPECT_EQ(samples("c", "f"), (std::vector<sample>{{"a", 1, F(1)}}));
  EXPECT_TRUE(logLines("WARN").empty());
  auto info = logLines("INFO");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(withoutDuration(info[1]), "ilp: unix disconnected (1 lines in Ns)");
}

TEST_F(ILPServerTest, SilentConnectionEndsAtItsDeadline) {
  srv_.IdleTimeout = std::chrono::milliseconds(50);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::write(sv[0], "c,entity=a f=1 1000000\n", 23), 23);
  srv_.handle(sv[1]);  // returns although the peer never closes
  ::close(sv[0]);
  EXPECT_EQ(samples("c", "f").size(), 1u);
  EXPECT_EQ(withoutDuration(logLines("INFO").back()), "ilp: unix disconnected (1 lines in Ns)");
}

// In strict durability the lines of one read go to the store together; each is still checked
// and dropped on its own.
TEST_F(ILPServerTest, StrictBatchDropsLinesOnTheirOwn) {
  ASSERT_EQ(db().Store().Async(), false);
  std::string input;
  for (int i = 0; i < 500; i++) {
    input += fmt::format("b,entity=e{} f={} {}\n", i % 7, i, int64_t(i + 1) * 1000000);
    if (i == 100) input += "b,entity=x f=oops 1000000\n";
    if (i == 200) input += "other,entity=x g=1i 1000000\n";  // another table inside the run
    if (i == 300) input += "b,entity=x f=\"str\" 1000000\n";
  }
  runConn(input);
  EXPECT_EQ(samples("b", "f").size(), 500u);
  EXPECT_EQ(samples("other", "g").size(), 1u);
  EXPECT_EQ(logLines("WARN"), (std::vector<std::string>{
                                  "ilp: dropped line from unix: ilp: bad value \"oops\"",
                                  "ilp: dropped line from unix: ilp: field \"f\" is float64 in the catalog",
                              }));
  EXPECT_EQ(withoutDuration(logLines("INFO").back()), "ilp: unix disconnected (501 lines in Ns)");
  EXPECT_EQ(srv_.PendingRows(), 501);
}

// Lines that arrive together are appended together, but a line still on its way never holds
// back the ones before it: they are stored while the connection waits for the rest.
TEST_F(ILPServerTest, LinesAlreadyReadAreStoredWhileALineIsStillArriving) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread conn([&] { srv_.handle(sv[1]); });
  auto send = [&](std::string_view s) { ASSERT_EQ(::send(sv[0], s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); };
  std::string first;
  for (int i = 0; i < 3000; i++) first += fmt::format("p,entity=e{} f={} {}\n", i % 5, i, int64_t(i + 1) * 1000000);
  send(first + "p,entity=e0 f=-1 99");
  // Waits (with the test's own time limit as the bound) until the whole lines are stored.
  while (samples("p", "f").size() < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(samples("p", "f").size(), 3000u);
  send("99000000\n");
  ::shutdown(sv[0], SHUT_WR);
  conn.join();
  ::close(sv[0]);
  std::vector<sample> got = samples("p", "f");
  ASSERT_EQ(got.size(), 3001u);
  EXPECT_EQ(std::count(got.begin(), got.end(), sample{"e0", 9999, F(-1)}), 1);
  EXPECT_EQ(srv_.PendingRows(), 3001);
  EXPECT_TRUE(logLines("WARN").empty());
}

TEST_F(ILPServerTest, SyncedTableStampsEveryLine) {
  catalog::TableSpec sync;
  sync.Sync = true;
  catalog::ChannelSpec seq;
  seq.Name = "v_seq";
  seq.Kind = record::KindI64;
  seq.Int = true;
  seq.Hidden = true;
  ASSERT_OK(db().Cat().CreateTableSpec("s", sync, {seq}));
  ASSERT_OK(srv_.IngestLine("s,entity=a f=1 1000000"));
  std::string input;
  for (int i = 2; i <= 6; i++) input += fmt::format("s,entity=a f={} {}\n", i, i * 1000000);
  runConn(input);
  std::vector<sample> want;
  for (int i = 1; i <= 6; i++) want.push_back({"a", i, I(i)});
  EXPECT_EQ(samples("s", "v_seq"), want);
  EXPECT_EQ(table("s")->SyncSeqFloor, 1 + dbm::TsSeqFloorMargin);
  std::vector<dbm::TsSeqEntry> page;
  ASSERT_TRUE(db().TsSeqIndexPage(table("s")->ID, 0, dbm::kNoWatermark, 100, page));
  EXPECT_EQ(page.size(), 6u);
}

// A line of a mutable table at or before its entity's deletion would be stored and never
// shown: it is dropped with its error (a connection logs it as a WARN), later lines are taken.
TEST_F(ILPServerTest, LinesBeforeADeletionAreRefused) {
  catalog::TableSpec mut;
  mut.Mutable = true;
  catalog::ChannelSpec f;
  f.Name = "f";
  f.Kind = record::KindF64;
  ASSERT_OK(db().Cat().CreateTableSpec("m", mut, {f}));
  ASSERT_OK(srv_.IngestLine("m,entity=a f=1 1000000"));
  const uint32_t id = table("m")->ID;
  record::RowDelta tomb;
  tomb.Table = id;
  tomb.Entity = "a";
  tomb.TS = 5;
  tomb.Tombstone = true;
  ASSERT_OK(db().Store().Append(tomb));
  EXPECT_EQ(srv_.IngestLine("m,entity=a f=2 5000000").message(),
            "ilp: entity \"a\" was deleted up to ts 5; write rows after it");
  runConn("m,entity=a f=3 4000000\nm,entity=a f=4 6000000\n");
  EXPECT_EQ(logLines("WARN").size(), 1u);
  // Only the row after the horizon is kept; ts 1 stays hidden by the deletion.
  auto newest = db().Store().Latest(id, table("m")->Channel("f")->ID, "a", std::numeric_limits<int64_t>::max());
  ASSERT_OK(newest);
  ASSERT_TRUE(newest->has_value());
  EXPECT_EQ((*newest)->TS, 6);
  EXPECT_EQ((*newest)->Val, F(4));
}

TEST_F(ILPServerTest, RelaxedDurabilityWritesEveryLine) {
  ASSERT_OK(db().SetDurability(true));
  std::string input;
  for (int i = 0; i < 200; i++) input += fmt::format("r,entity=e{} f={}i {}\n", i % 3, i, (i + 1) * 1000000);
  runConn(input);
  EXPECT_EQ(samples("r", "f").size(), 200u);
  EXPECT_EQ(srv_.PendingRows(), 200);
}

// The loopback listener of the next tests.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

TEST_F(ILPServerTest, IngestReportCountsEachInterval) {
  srv_.ReportEvery = std::chrono::milliseconds(20);
  bus::Subscription sub = bus_.Subscribe();
  ASSERT_OK(bus_.Listen(sub.ID, "v_sessions"));
  for (int i = 1; i <= 3; i++) ASSERT_OK(srv_.IngestLine(fmt::format("c,entity=a f={}", i)));
  int port = 0;
  int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  std::thread serve([&] { EXPECT_OK(srv_.Serve(lfd)); });

  auto nextIngest = [&]() -> std::string {
    bus::Event ev;
    while (sub.Events->PopFor(ev, std::chrono::seconds(30))) {
      if (ev.Payload.find("\"ingest\"") != std::string::npos) return ev.Payload;
    }
    return "";
  };
  EXPECT_EQ(nextIngest(), R"({"event":"ingest","rows":3,"db":"d"})");
  // Idle intervals publish nothing: the next report is the next line's alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_OK(srv_.IngestLine("c,entity=a f=4"));
  EXPECT_EQ(nextIngest(), R"({"event":"ingest","rows":1,"db":"d"})");

  srv_.Shutdown();
  serve.join();
  ::close(lfd);
}

// While a fold runs, a connection stops reading once the memtable written to holds twice the
// merge size, far below the write stall (where it used to go on to), and reads on once the fold
// has ended: every line is stored.
TEST_F(ILPServerTest, FloodWaitsForTheRunningFoldWellBeforeTheStall) {
  engine::Options opts;
  opts.MergeBytes = 64 << 10;              // the write stall at 1 MiB
  opts.MergeEvery = std::chrono::hours(1);  // folds run on the merge worker when it is kicked
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<dbm::Manager> mgr, dbm::NewManager(dir_.File("held"), opts));
  ASSERT_OK(mgr->Create("h"));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<dbm::DB> db, mgr->Open("h"));
  engine::Store& st = db->Store();
  ManagerResolver resolver(mgr.get());
  ILPServer srv;
  srv.DBs = &resolver;
  srv.Name = "h";

  constexpr int kLines = 100'000;  // about 4 MiB of lines, several times the stall
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread conn, sender;
  std::atomic<bool> sent{false};
  bool reachedStall = false;
  bool heldBack = false;
  {
    // The fold's hook waits for this hold: the first fold stays under way until it ends.
    dbm::FoldHold hold = db->HoldFoldBarrier();
    conn = std::thread([&] { srv.handle(sv[1]); });
    sender = std::thread([&] {
      std::string chunk;
      for (int i = 0; i < kLines; i += 1000) {
        chunk.clear();
        for (int j = i; j < i + 1000; j++) {
          fmt::format_to(std::back_inserter(chunk), "fl,entity=e{} v={}i,s=\"x{}\" {}\n", j % 3, j, j,
                         int64_t(j + 1) * 1'000'000);
        }
        if (!testing::SendAll(sv[0], chunk)) break;
      }
      ::shutdown(sv[0], SHUT_WR);
      sent = true;
    });
    // Under load the merge worker can start its fold only after the generation it freezes has
    // itself filled to the stall: the writer then waits for that fold in its own merge and the
    // memtable written next never fills, so there is no hold-back to see, only the lines stored.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(heldBack = st.IntakeAhead()) && !sent.load() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(sent.load()) << "every line was read while the fold was held";
    // Held back: the stall is not reached however long the fold takes.
    for (int i = 0; heldBack && i < 200 && !reachedStall; i++) {
      reachedStall = st.FoldsBehind();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  sender.join();
  conn.join();
  EXPECT_FALSE(reachedStall) << "the connection read on to the write stall";
  ::close(sv[0]);
  EXPECT_EQ(samplesOf(*db, "fl", "v").size(), size_t(kLines));
  EXPECT_EQ(samplesOf(*db, "fl", "s").size(), size_t(kLines));
  db.reset();
  ASSERT_OK(mgr->Close());
}

TEST_F(ILPServerTest, ShutdownEndsConnectionsAfterTheirLines) {
  int port = 0;
  int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  std::thread serve([&] { EXPECT_OK(srv_.Serve(lfd)); });
  int c = dial(port);
  ASSERT_GE(c, 0);
  std::string lines;
  for (int i = 0; i < 100; i++) lines += fmt::format("c,entity=a f={} {}\n", i, (i + 1) * 1000000);
  ASSERT_EQ(::write(c, lines.data(), lines.size()), ssize_t(lines.size()));
  while (srv_.PendingRows() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  srv_.Shutdown();  // the client still holds its socket open
  serve.join();
  EXPECT_EQ(samples("c", "f").size(), 100u);
  EXPECT_TRUE(sessions_.List().empty());
  // A connection after the shut-down is not served.
  int late = dial(port);
  EXPECT_LT(late, 0);
  ::close(c);
  ::close(lfd);
}

}  // namespace
}  // namespace vorn::server

namespace vorn::server {
namespace {

// Past MaxConns a connection is closed unserved, with one log line however many are refused;
// once a connection ends, a new one is served again.
TEST_F(ILPServerTest, ConnectionsBeyondTheLimitAreRefused) {
  srv_.MaxConns = 2;
  int port = 0;
  int lfd = listenLoopback(&port);
  ASSERT_GE(lfd, 0);
  std::thread serve([&] { EXPECT_OK(srv_.Serve(lfd)); });
  int a = dial(port), b = dial(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  while (sessions_.List().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; i++) {
    int extra = dial(port);
    ASSERT_GE(extra, 0);
    char ch;
    EXPECT_EQ(::read(extra, &ch, 1), 0);  // closed without being served
    ::close(extra);
  }
  auto warns = logLines("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("ilp: 2 connections are open; refused 127.0.0.1:")) << warns[0];
  ::close(a);
  while (sessions_.List().size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int c = dial(port);
  ASSERT_GE(c, 0);
  while (sessions_.List().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  srv_.Shutdown();
  serve.join();
  ::close(b);
  ::close(c);
  ::close(lfd);
}

}  // namespace
}  // namespace vorn::server
