// The codec, start-up loop, login and message loop driven by libpq over loopback TCP, with a
// scripted SQL session: plaintext and TLS logins, multi-statement queries, errors with their
// SQLSTATE, the extended protocol's statements, refusals and discard-until-Sync, transaction
// status, and raw-socket start-up edge cases.
#include "server/pg_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "server/pg_auth.h"
#include "server/pg_conn.h"
#include "server/pg_slots.h"
#include "server/tls_testing.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

const bool kNoSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// Answers "SELECT <n>" with n rows (i, "row i") streamed in batches of 256, "INSERT ..." with
// "INSERT 0 1", "FAIL" and "DUP" with errors (the second with SQLSTATE 23505), BEGIN and
// COMMIT with the transaction status.
class scriptedSession final : public pgSession {
 public:
  Result<sql::Result> Exec(std::string_view text, sql::RowSink& sink) override {
    ran.emplace_back(text);
    sql::Result res;
    if (text.starts_with("SELECT ")) {
      int n = std::stoi(std::string(text.substr(7)));
      res.Cols = {{"n", sql::OidInt8}, {"label", sql::OidText}};
      RETURN_IF_ERROR(sink.Cols(res.Cols));
      std::vector<sql::Row> batch;
      for (int i = 0; i < n; i++) {
        batch.push_back({sql::Cell(int64_t(i)), sql::Cell("row " + std::to_string(i))});
        if (batch.size() == sql::streamBatchRows || i == n - 1) {
          RETURN_IF_ERROR(sink.Rows(batch));
          batch.clear();
        }
      }
      res.Tag = "SELECT " + std::to_string(n);
    } else if (text.starts_with("INSERT")) {
      res.Tag = "INSERT 0 1";
    } else if (text == "FAIL") {
      return Error::New("sql: boom");
    } else if (text == "DUP") {
      return Error::New("duplicate key value violates unique constraint \"u\"").WithSQLState("23505");
    } else if (text == "BEGIN") {
      tx = 'T';
      res.Tag = "BEGIN";
    } else if (text == "COMMIT") {
      tx = 'I';
      res.Tag = "COMMIT";
    } else {
      return Errorf("sql: unknown statement {}", Quote(text));
    }
    return res;
  }
  Result<std::vector<sql::ResultCol>> Shape(std::string_view text) override {
    if (text.starts_with("SELECT ")) return std::vector<sql::ResultCol>{{"n", sql::OidInt8}, {"label", sql::OidText}};
    return std::vector<sql::ResultCol>{};
  }
  char TxStatus() override { return tx; }
  void AbortOpenMigration() override { aborts++; }
  std::string_view User() override { return "root"; }

  std::vector<std::string> ran;
  char tx = 'I';
  int aborts = 0;
};

class PGLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    users_ = auth::Store::Load(dir_ + "/users.json").value();
    auth::User admin;
    admin.Admin = true;
    ASSERT_OK(users_->Create("root", "rootpw", admin));
    time_t now = std::time(nullptr);
    PEMPair p = makePair(1, now - 60, now + 3600);
    testing::WriteBytes(dir_ + "/cert.pem", p.cert);
    testing::WriteBytes(dir_ + "/key.pem", p.key);
    tls_ = ReloadingTLS(dir_ + "/cert.pem", dir_ + "/key.pem").value();

    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  void TearDown() override {
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    for (auto& t : conns_) t.join();
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // One connection, composed as the server composes it.
  void serve(int fd) {
    PGConn conn(fd);
    conn.SetReadDeadline(std::chrono::steady_clock::now() + kAuthTimeout);
    Result<StartupPacket> sp = conn.Negotiate(tls_.get(), requireTLS_);
    if (!sp || sp->Kind != StartupKind::Startup) return;
    Result<pgLogin> login = authenticate(conn.Backend(), *users_, *sp);
    if (!login) {
      (void)sendLoginRefusal(conn.Backend(), login.error());
      return;
    }
    conn.SetReadDeadline(std::nullopt);
    conn.Backend().Reader().SetMaxBody(defaultMaxPGMsgBytes);
    if (!sendStartupParams(conn.Backend(), 4242, 99).ok()) return;
    (void)conn.Backend().Send([](std::string& out) { AppendReadyForQuery(out, 'I'); });
    pgLoopEnv env;
    env.note = [this](std::string_view q) {
      std::lock_guard lock(mu_);
      noted_.emplace_back(q);
    };
    env.warn = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      warnings_.push_back(line);
    };
    serveQueries(conn.Backend(), session_, env);
  }

  PGconn* connect(std::string_view extra = "sslmode=disable", std::string_view password = "rootpw") {
    std::string info = "host=127.0.0.1 port=" + std::to_string(port_) +
                       " user=root dbname=root password=" + std::string(password) + " " +
                       std::string(extra);
    return PQconnectdb(info.c_str());
  }

  // The results of one simple-protocol Query message.
  std::vector<PGresult*> sendQuery(PGconn* c, const char* text) {
    std::vector<PGresult*> out;
    EXPECT_EQ(PQsendQuery(c, text), 1);
    while (PGresult* r = PQgetResult(c)) out.push_back(r);
    return out;
  }

  testing::TempDir tmp_{"vorn-pgloop-test"};
  std::string dir_;
  std::shared_ptr<auth::Store> users_;
  std::shared_ptr<TLSConfig> tls_;
  bool requireTLS_ = false;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::vector<std::string> noted_, warnings_;  // guarded by mu_
  scriptedSession session_;  // one client at a time per test
};

void clear(std::vector<PGresult*>& rs) {
  for (PGresult* r : rs) PQclear(r);
  rs.clear();
}

TEST_F(PGLoopTest, PlaintextLoginAndSimpleQueries) {
  PGconn* c = connect();
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  EXPECT_STREQ(PQparameterStatus(c, "server_version"), "14.0 (vorn-db 0.3.18)");
  EXPECT_STREQ(PQparameterStatus(c, "vorn_db_version"), "0.3.18");
  EXPECT_STREQ(PQparameterStatus(c, "client_encoding"), "UTF8");
  EXPECT_EQ(PQbackendPID(c), 4242);
  EXPECT_FALSE(PQsslInUse(c));

  std::vector<PGresult*> rs = sendQuery(c, "SELECT 300; INSERT INTO t VALUES (1)");
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(PQresultStatus(rs[0]), PGRES_TUPLES_OK);
  EXPECT_EQ(PQntuples(rs[0]), 300);
  EXPECT_EQ(PQftype(rs[0], 0), 20u);
  EXPECT_STREQ(PQgetvalue(rs[0], 299, 1), "row 299");
  EXPECT_STREQ(PQcmdStatus(rs[1]), "INSERT 0 1");
  clear(rs);

  // The first failing statement ends the message; the rest are not run.
  session_.ran.clear();
  rs = sendQuery(c, "SELECT 2; FAIL; SELECT 5");
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(PQntuples(rs[0]), 2);
  EXPECT_EQ(PQresultStatus(rs[1]), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(rs[1], PG_DIAG_MESSAGE_PRIMARY), "sql: boom");
  EXPECT_STREQ(PQresultErrorField(rs[1], PG_DIAG_SQLSTATE), "XX000");
  EXPECT_STREQ(PQresultErrorField(rs[1], PG_DIAG_SEVERITY), "ERROR");
  EXPECT_EQ(session_.ran, (std::vector<std::string>{"SELECT 2", "FAIL"}));
  clear(rs);

  rs = sendQuery(c, "DUP");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_STREQ(PQresultErrorField(rs[0], PG_DIAG_SQLSTATE), "23505");
  clear(rs);

  for (const char* empty : {"", " ;; ", "-- nothing\n-- here"}) {
    rs = sendQuery(c, empty);
    ASSERT_EQ(rs.size(), 1u) << empty;
    EXPECT_EQ(PQresultStatus(rs[0]), PGRES_EMPTY_QUERY) << empty;
    clear(rs);
  }

  PGresult* r = PQexec(c, "BEGIN");
  EXPECT_EQ(PQtransactionStatus(c), PQTRANS_INTRANS);
  PQclear(r);
  r = PQexec(c, "COMMIT");
  EXPECT_EQ(PQtransactionStatus(c), PQTRANS_IDLE);
  PQclear(r);
  PQfinish(c);

  std::lock_guard lock(mu_);
  EXPECT_EQ(noted_.front(), "SELECT 300; INSERT INTO t VALUES (1)");
  ASSERT_FALSE(warnings_.empty());
  EXPECT_EQ(warnings_.front(), "pg: root: sql: boom — FAIL");
  EXPECT_GE(session_.aborts, 1);  // every Query ends by aborting an open migration
}

TEST_F(PGLoopTest, TLSLogin) {
  requireTLS_ = true;
  PGconn* c = connect("sslmode=require");
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  EXPECT_TRUE(PQsslInUse(c));
  PGresult* r = PQexec(c, "SELECT 3");
  EXPECT_EQ(PQntuples(r), 3);
  PQclear(r);
  PQfinish(c);

  // Without TLS the login is refused with the one FATAL response.
  c = connect("sslmode=disable");
  EXPECT_EQ(PQstatus(c), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(c)).find("TLS is required"), std::string::npos)
      << PQerrorMessage(c);
  PQfinish(c);
}

TEST_F(PGLoopTest, WrongPassword) {
  PGconn* c = connect("sslmode=disable", "nope");
  EXPECT_EQ(PQstatus(c), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(c)).find("FATAL:  auth: bad credentials"), std::string::npos)
      << PQerrorMessage(c);
  PQfinish(c);
}

TEST_F(PGLoopTest, ExtendedProtocol) {
  PGconn* c = connect();
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);

  PGresult* r = PQexecParams(c, "SELECT 2", 0, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  EXPECT_EQ(PQntuples(r), 2);
  PQclear(r);

  r = PQprepare(c, "s1", "SELECT 260", 0, nullptr);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  r = PQdescribePrepared(c, "s1");
  EXPECT_EQ(PQnfields(r), 2);
  EXPECT_EQ(PQnparams(r), 0);
  EXPECT_EQ(PQftype(r, 1), 25u);
  PQclear(r);
  for (int i = 0; i < 2; i++) {  // a prepared statement runs again, through a new portal
    r = PQexecPrepared(c, "s1", 0, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(PQntuples(r), 260);
    EXPECT_STREQ(PQcmdStatus(r), "SELECT 260");
    PQclear(r);
  }
  r = PQprepare(c, "ins", "INSERT INTO t VALUES (1)", 0, nullptr);
  PQclear(r);
  r = PQdescribePrepared(c, "ins");
  EXPECT_EQ(PQnfields(r), 0);  // NoData
  PQclear(r);

  // Refusals: each answers one error, and the connection goes on after Sync.
  const char* one[] = {"1"};
  r = PQexecParams(c, "SELECT 1", 1, nullptr, one, nullptr, nullptr, 0);
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY),
               "bind parameters are not supported; inline the values");
  PQclear(r);
  // A statement written with placeholders is refused at Parse, before any Describe.
  r = PQprepare(c, "withParams", "SELECT * FROM t WHERE entity = $1", 0, nullptr);
  EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY),
               "bind parameters are not supported; inline the values");
  PQclear(r);
  r = PQdescribePrepared(c, "withParams");
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY),
               "prepared statement \"withParams\" does not exist");
  PQclear(r);
  r = PQexecParams(c, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 1);
  EXPECT_NE(std::string(PQresultErrorMessage(r)).find("binary result format is not supported"),
            std::string::npos);
  PQclear(r);
  r = PQexecPrepared(c, "missing", 0, nullptr, nullptr, nullptr, 0);
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY),
               "prepared statement \"missing\" does not exist");
  PQclear(r);
  r = PQexecParams(c, "FAIL", 0, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_STREQ(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY), "sql: boom");
  PQclear(r);
  r = PQexec(c, "SELECT 1");
  EXPECT_EQ(PQntuples(r), 1);
  PQclear(r);
  PQfinish(c);
}

// Raw bytes for the start-up edge cases.
class rawClient {
 public:
  explicit rawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~rawClient() { ::close(fd_); }
  void send(const std::string& b) { EXPECT_EQ(::write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  // Everything the server sends until it closes.
  std::string readAll() {
    std::string out;
    char b[4096];
    for (;;) {
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return out;
      out.append(b, size_t(n));
    }
  }
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(fd_, out.data() + got, n - got);
      if (k <= 0) break;
      got += size_t(k);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_;
};

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string packet(std::string_view body) { return be32(uint32_t(body.size() + 4)) + std::string(body); }

TEST_F(PGLoopTest, StartupEdgeCases) {
  {
    rawClient c(port_);  // GSS encryption: closed without a byte
    c.send(packet(be32(kGSSENCRequestCode)));
    EXPECT_EQ(c.readAll(), "");
  }
  {
    rawClient c(port_);  // protocol 2.0: closed without a byte
    c.send(packet(be32(2 << 16) + "user" + '\0' + "root" + '\0' + '\0'));
    EXPECT_EQ(c.readAll(), "");
  }
  {
    rawClient c(port_);  // a cancel request gets no reply
    c.send(packet(be32(kCancelRequestCode) + be32(4242) + be32(1)));
    EXPECT_EQ(c.readAll(), "");
  }
  {
    // The first message of a login may not exceed 64 KiB; the failure is reported.
    rawClient c(port_);
    c.send(packet(be32(kProtocol30) + "user" + '\0' + "root" + '\0' + '\0'));
    std::string sasl = c.read(1 + 4);
    ASSERT_EQ(sasl.size(), 5u);
    EXPECT_EQ(sasl[0], 'R');
    c.read(uint8_t(sasl[4]) - 4);
    c.send("p" + be32(65536 + 5));
    std::string reply = c.readAll();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 'E');
    EXPECT_NE(reply.find("pg: message length 65537 exceeds the 65536-byte limit"), std::string::npos);
  }
}

TEST(PGConnLogin, DeadlineEndsASilentLoginAndSlotsAreBounded) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    PGConn conn(sv[0]);  // owns and closes sv[0]
    conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    Result<StartupPacket> p = conn.Negotiate(nullptr, false);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Is(ErrDeadline));
  }
  ::close(sv[1]);

  pgAuthSlots slots(3, 2);
  EXPECT_TRUE(slots.TryEnter("10.0.0.1"));
  EXPECT_TRUE(slots.TryEnter("10.0.0.1"));
  EXPECT_FALSE(slots.TryEnter("10.0.0.1"));  // the address has its share
  EXPECT_TRUE(slots.TryEnter("10.0.0.2"));
  EXPECT_FALSE(slots.TryEnter("10.0.0.3"));  // every slot is taken
  slots.Leave("10.0.0.1");
  EXPECT_FALSE(slots.TryEnter("10.0.0.1") && slots.TryEnter("10.0.0.3"));
  EXPECT_EQ(slots.InUse(), 3);
  slots.Leave("10.0.0.9");  // an address that holds nothing changes nothing
  EXPECT_EQ(slots.InUse(), 3);
}

// A write that waits out the write deadline (the peer reads nothing) fails, and the socket is
// shut down with it: the connection's next read ends at once, and later writes fail at once.
TEST(PGConnWrite, AWriteThatMissesItsDeadlineEndsTheConnection) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    PGConn conn(sv[0], std::chrono::milliseconds(50));
    const std::string payload(8 << 20, 'p');  // far more than the socket pair buffers
    EXPECT_FALSE(conn.Backend()
                     .Send([&](std::string& out) { AppendNotificationResponse(out, 1, "c", payload); })
                     .ok());
    char b;
    EXPECT_EQ(::recv(sv[0], &b, 1, MSG_DONTWAIT), 0);  // end of input, not "would block"
    EXPECT_FALSE(conn.Backend().Send([](std::string& out) { AppendReadyForQuery(out, 'I'); }).ok());
  }
  ::close(sv[1]);
}

TEST_F(PGLoopTest, SSLRequestWithoutTLSThenPlaintext) {
  tls_.reset();  // a node without TLS answers 'N'
  rawClient c(port_);
  c.send(packet(be32(kSSLRequestCode)));
  EXPECT_EQ(c.read(1), "N");
  c.send(packet(be32(kProtocol30) + "user" + '\0' + "root" + '\0' + '\0'));
  std::string head = c.read(5);
  ASSERT_EQ(head.size(), 5u);
  EXPECT_EQ(head[0], 'R');  // AuthenticationSASL follows on the same connection
}

}  // namespace
}  // namespace vorn::server
