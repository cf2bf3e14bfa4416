// The node's servers against hostile clients, end to end on the real executable: silent and
// stalled logins that would take every login slot, crowds of silent connections and of idle
// sessions, statements nested past the parser's bound, huge simple queries, oversized NOTIFY and
// LISTEN, error texts of client-sized length in the log, key updates on a TLS stream while
// notifications flow, TLS handshakes stalled at every step, a bootstrap file that does not parse, and message headers announcing
// bodies that never come, clients that stop reading, prepared statements past the
// connection's bounds, results wider than a row description can say, and user names probed
// from other databases. Each time a normal client still logs in and is answered.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "testing/loopback.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using testing::Answer;
using testing::Conn;
using testing::NodeProcess;

// A TCP connection to 127.0.0.1:port from the loopback address from (any of 127.0.0.0/8).
int dialFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string be32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// A protocol 3.0 StartupMessage for user.
std::string startupFor(const std::string& user) {
  std::string body = be32(196608) + "user" + '\0' + user + '\0' + '\0';
  return be32(uint32_t(body.size() + 4)) + body;
}

// One frontend message: its type, its length and body.
std::string message(char type, const std::string& body) {
  return std::string(1, type) + be32(uint32_t(body.size() + 4)) + body;
}
std::string parseMsg(const std::string& name, const std::string& query) {
  return message('P', name + '\0' + query + '\0' + std::string(2, '\0'));
}
// A Bind of statement to portal: no parameters, text results.
std::string bindMsg(const std::string& portal, const std::string& statement) {
  return message('B', portal + '\0' + statement + '\0' + std::string(6, '\0'));
}
std::string closePortalMsg(const std::string& portal) { return message('C', "P" + portal + '\0'); }
std::string executeMsg(const std::string& portal) { return message('E', portal + '\0' + be32(0)); }
std::string syncMsg() { return message('S', ""); }

// A backend message read whole from fd: its type ('\0' when the connection ended, or nothing
// came for a minute: a bound on a hung test) and its body.
struct backendMsg {
  char type = 0;
  std::string body;
  // The message field of an ErrorResponse with its SQLSTATE in front: "54000 too many ...".
  std::string error() const {
    std::string code, text;
    for (size_t at = 0; at < body.size() && body[at] != '\0';) {
      const char field = body[at];
      const size_t end = body.find('\0', at + 1);
      if (end == std::string::npos) break;
      if (field == 'C') code = body.substr(at + 1, end - at - 1);
      if (field == 'M') text = body.substr(at + 1, end - at - 1);
      at = end + 1;
    }
    return code + " " + text;
  }
};
bool readFull(int fd, char* out, size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= size_t(got);
  }
  return true;
}
backendMsg readMessage(int fd) {
  char head[5];
  if (!readFull(fd, head, 5)) return {};
  uint32_t len = 0;
  std::memcpy(&len, head + 1, 4);
  len = ntohl(len);
  backendMsg m;
  m.body.resize(len < 4 ? 0 : len - 4);
  if (!readFull(fd, m.body.data(), m.body.size())) return {};
  m.type = head[0];
  return m;
}
// The types of the messages up to and including ReadyForQuery, and the first error's text.
struct untilReady {
  std::string types;
  std::string error;
};
untilReady readUntilReady(int fd) {
  untilReady r;
  for (backendMsg m = readMessage(fd); m.type != 0; m = readMessage(fd)) {
    r.types += m.type;
    if (m.type == 'E' && r.error.empty()) r.error = m.error();
    if (m.type == 'Z') break;
  }
  return r;
}

// The node's end of the loopback TCP connection whose client end is this socket: its inode
// and its send queue in bytes, from /proc/net/tcp (an empty inode when it is not found).
struct nodeEnd {
  std::string inode;
  uint64_t sendQueue = 0;
};
nodeEnd nodeEndOf(int clientFd, int pgPort) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  const std::string local = fmt::format(":{:04X}", pgPort), remote = fmt::format(":{:04X}", ntohs(a.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (!loc.ends_with(local) || !rem.ends_with(remote)) continue;
    return nodeEnd{inode, std::stoull(queues.substr(0, queues.find(':')), nullptr, 16)};
  }
  return {};
}

// Whether process pid holds a descriptor of the socket with this inode.
bool holdsSocket(pid_t pid, const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code rc;
    if (std::filesystem::read_symlink(e.path(), rc).string() == want) return true;
  }
  return false;
}

// The password exchanges one client address may have open at once.
constexpr int kExchangesPerAddress = 64;

class HostileTest : public e2e::NodeTest {
 protected:
  HostileTest() : NodeTest("vorn_e2e_hostile") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    users_ = e2e::PrepareRoot(root_, "d1");
    ASSERT_NE(users_, nullptr);
  }

  Conn connect(const std::string& db = "d1", const std::string& ssl = "disable") {
    return testing::Connect(pgPort_, "admin", "adminpw", db, ssl);
  }

  // Starts the node with env added to its environment and makes the table m; the connection
  // that made it.
  Conn startWithTable(const std::vector<std::string>& env) {
    startNode("", env);
    Conn c = connect();
    EXPECT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
    return c;
  }

  // A fresh login that counts a table: the normal client every attack must leave served.
  void loginAndCount() {
    Conn c = connect();
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    Answer a = testing::Exec(c.get(), "SELECT count(*) FROM m");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.tag, "SELECT 1");
  }

  // The node's resident memory now is within 100 MB of idle. (A sanitizer's shadow memory and
  // quarantine make the figure say nothing there.)
  void expectResidentNear(int64_t idle) {
    const int64_t now = node_->ResidentBytes();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(now - idle, int64_t(100) << 20) << idle << " -> " << now;
#endif
    (void)now;
    (void)idle;
  }

  // The SQLSTATE of a statement's error ("" when it succeeded).
  static std::string stateOf(PGconn* c, const std::string& sql) {
    testing::Res r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK)
      return "";
    const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    return s != nullptr ? s : "?";
  }

  std::shared_ptr<auth::Store> users_;
};

// Silent connections (more than every login slot) and connections stalled in the password
// exchange, from other addresses, leave a normal client able to log in; a refused login is
// told why, and the refusals are logged at most once a second.
TEST_F(HostileTest, SilentAndStalledLoginsDoNotLockOthersOut) {
  startNode();
  {
    Conn c = connect();
    ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  }
  std::vector<int> held;
  for (int i = 0; i < 300; i++) {
    int fd = dialFrom("127.0.0.2", pgPort_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // 100 exchanges started and never finished, from a third address: past its share.
  std::string refusals;
  int refused = 0;
  for (int i = 0; i < 100; i++) {
    int fd = dialFrom("127.0.0.3", pgPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, startupFor("nobody")));
    char b[512];
    ssize_t n = ::read(fd, b, sizeof b);
    ASSERT_GT(n, 0);
    if (b[0] == 'E') {
      refusals.append(b, size_t(n));
      refused++;
    }
    held.push_back(fd);
  }
  EXPECT_NE(refusals.find("53300"), std::string::npos);
  EXPECT_NE(refusals.find("too many connections logging in"), std::string::npos);
  for (int round = 0; round < 3; round++) loginAndCount();
  ASSERT_TRUE(waitLog("pg: too many connections logging in; refused 127.0.0.3:"));
  EXPECT_EQ(refused, 100 - kExchangesPerAddress);
  // At most one line a second: far fewer lines than refusals.
  EXPECT_LT(testing::CountOf(nodeLog(), "too many connections logging in"), refused / 2);
  for (int fd : held) ::close(fd);
  loginAndCount();
}

// Threads the node may start or end of its own while a test counts its connections' threads
// (folds, compactions, the thread of a connection that just ended).
constexpr int64_t kSpareThreads = 16;

// A crowd of silent connections from twelve addresses, far more than every start-up slot,
// costs the node no thread per connection and little memory: they wait together until their
// first packet or their deadline, and logins go on while the crowd holds.
TEST_F(HostileTest, SilentCrowdsHoldNoThreadPerConnection) {
  Conn first = startWithTable({});
  const int64_t threads = node_->Threads();
  const int64_t idle = node_->ResidentBytes();
  std::vector<int> crowd;
  for (int i = 0; i < 3000; i++) {
    int fd = dialFrom(fmt::format("127.0.0.{}", 2 + i % 12).c_str(), pgPort_);
    ASSERT_GE(fd, 0) << i;
    crowd.push_back(fd);
  }
  // Accepted after the whole crowd: once it is served, the node holds every silent one.
  loginAndCount();
  EXPECT_LE(node_->Threads(), threads + kSpareThreads);
  expectResidentNear(idle);
  for (int round = 0; round < 3; round++) loginAndCount();
  for (int fd : crowd) ::close(fd);
  loginAndCount();
}

// Idle logged-in sessions cost a thread each and no more (their peer watchers share one), and
// the node's memory stays within 100 MB of its idle figure.
TEST_F(HostileTest, IdleSessionsCostOneThreadEach) {
  Conn first = startWithTable({});
  const int64_t threads = node_->Threads();
  const int64_t idle = node_->ResidentBytes();
  constexpr int kSessions = 500;
  std::vector<Conn> sessions;
  for (int i = 0; i < kSessions; i++) {
    Conn c = connect();
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    ASSERT_TRUE(testing::Exec(c.get(), "SELECT count(*) FROM m").ok);
    sessions.push_back(std::move(c));
  }
  loginAndCount();
  EXPECT_LE(node_->Threads(), threads + kSessions + kSpareThreads);
  expectResidentNear(idle);
  sessions.clear();
  loginAndCount();
}

// The statements nested as deep as the parser allows, and far deeper, are answered with their
// errors on a connection's own (smaller) stack, and the connection goes on.
TEST_F(HostileTest, DeeplyNestedStatementsAreAnsweredNotOverflowed) {
  Conn c = startWithTable({});
  auto repeat = [](std::string_view word, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += word;
    return out;
  };
  struct testCase {
    std::string sql;
    std::string error;
  };
  const testCase cases[] = {
      // The deepest the parser goes: sixteen statements inside one another.
      {repeat("ATOMIC ", 15) + "DELETE FROM m WHERE vid = 'x'" + repeat(" END ATOMIC", 15),
       "ATOMIC holds only INSERT/UPDATE/DELETE on rows tables"},
      {repeat("ATOMIC ", 200000), "sql: statement nests too deeply"},
      {"PROFILE " + repeat("ATOMIC ", 200000), "sql: statement nests too deeply"},
      {repeat("PROFILE ", 200000) + "SELECT * FROM m", "sql: PROFILE does not nest"},
  };
  for (const testCase& tc : cases) {
    Answer a = testing::Exec(c.get(), tc.sql);
    EXPECT_FALSE(a.ok) << tc.error;
    EXPECT_NE(a.error.find(tc.error), std::string::npos) << a.error;
    a = testing::Exec(c.get(), "SELECT count(*) FROM m");
    ASSERT_TRUE(a.ok) << a.error;
  }
  loginAndCount();
}

// A simple query of 8 MiB of words is split in one pass and answered with its parse error;
// the error line in node.log is cut, and the connection goes on.
TEST_F(HostileTest, HugeSimpleQueryIsAnsweredAndLoggedShort) {
  startNode();
  Conn c = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  std::string q = "x";
  while (q.size() < (size_t(8) << 20)) q += " atomic";
  Answer a = testing::Exec(c.get(), q);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(testing::Exec(c.get(), "SELECT count(*) FROM m").ok);
  loginAndCount();
  EXPECT_LT(testing::ReadBytes(root_ + "/node.log").size(), size_t(64) << 10);
}

// LISTEN and NOTIFY refuse names past 63 bytes and payloads past 8,000 bytes with 22023; two
// listeners that never read hold a bounded amount of memory under a NOTIFY flood.
TEST_F(HostileTest, NotifySizesAreBounded) {
  startNode();
  Conn c = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  EXPECT_EQ(stateOf(c.get(), "LISTEN " + std::string(64, 'n')), "22023");
  EXPECT_EQ(stateOf(c.get(), "NOTIFY " + std::string(64, 'n') + ", 'x'"), "22023");
  EXPECT_EQ(stateOf(c.get(), "NOTIFY foo, '" + std::string(8001, 'p') + "'"), "22023");
  EXPECT_EQ(stateOf(c.get(), "NOTIFY foo, '" + std::string(2 << 20, 'p') + "'"), "22023");
  EXPECT_EQ(stateOf(c.get(), "LISTEN " + std::string(63, 'n')), "");

  Conn l1 = connect(), l2 = connect();
  ASSERT_TRUE(testing::Exec(l1.get(), "LISTEN foo").ok);
  ASSERT_TRUE(testing::Exec(l2.get(), "LISTEN foo").ok);
  const int64_t before = node_->ResidentBytes();
  const std::string notify = "NOTIFY foo, '" + std::string(8000, 'p') + "'";
  for (int i = 0; i < 600; i++) ASSERT_EQ(stateOf(c.get(), notify), "") << i;
  const int64_t during = node_->ResidentBytes();
  EXPECT_LT(during - before, int64_t(100) << 20) << before << " -> " << during;
  loginAndCount();
}

// Error texts quoting a name of 1 MiB, from SQL and from line-protocol lines, leave node.log
// short and unrotated, with the audit lines before them in place.
TEST_F(HostileTest, OversizedErrorTextsKeepTheAuditLines) {
  const int ilpPort = testing::FreePort();
  testing::WriteBytes(conf_, testing::ILPNodeConfig(root_, pgPort_, ilpPort, "d1"));
  node_ = NodeProcess::Start(bin_, {"-config", conf_});
  ASSERT_NE(node_, nullptr);
  ASSERT_TRUE(node_->WaitForStderr("pg-wire listening:")) << node_->Stderr();
  {
    Conn c = connect();
    ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  }
  ASSERT_TRUE(waitLog("pg: admin connected from"));
  Conn c = connect();
  const std::string name(1 << 20, 'n');
  for (int i = 0; i < 12; i++) EXPECT_FALSE(testing::Exec(c.get(), "SELECT * FROM t" + name).ok);
  int fd = testing::DialLoopback(ilpPort);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 12; i++) {
    // Each line is refused with an error that may quote what it holds.
    std::string line = "bad,entity=" + std::string(900 << 10, 'e') + " v=\"s\" 12x\n";
    ASSERT_TRUE(testing::SendAll(fd, line));
  }
  ::close(fd);
  ASSERT_TRUE(waitLog(" disconnected ("));  // the line-protocol connection ended
  loginAndCount();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/node.log.1"));
  std::string log = nodeLog();
  EXPECT_NE(log.find("pg: admin connected from"), std::string::npos);
  EXPECT_LT(log.size(), size_t(64) << 10);
}

// TLS 1.3 key updates requested by the client while the node forwards a flood of
// notifications on the same stream: every statement is answered, the stream never breaks,
// and the notifications keep arriving.
TEST_F(HostileTest, KeyUpdatesWhileNotificationsFlow) {
  const std::string certDir = dir_.File("tls");
  ASSERT_EQ(::mkdir(certDir.c_str(), 0700), 0);
  e2e::MakeCert(certDir, "0x2001");
  if (HasFatalFailure()) return;
  startNode(fmt::format("[tls]\ncert = \"{0}/cert.pem\"\nkey = \"{0}/key.pem\"\n", certDir));
  Conn listener = connect("d1", "require");
  ASSERT_EQ(PQstatus(listener.get()), CONNECTION_OK) << PQerrorMessage(listener.get());
  auto* ssl = static_cast<SSL*>(PQsslStruct(listener.get(), "OpenSSL"));
  ASSERT_NE(ssl, nullptr);
  ASSERT_STREQ(SSL_get_version(ssl), "TLSv1.3");
  ASSERT_TRUE(testing::Exec(listener.get(), "CREATE TABLE m (v DOUBLE)").ok);
  ASSERT_TRUE(testing::Exec(listener.get(), "LISTEN flood").ok);

  std::atomic<bool> stop{false};
  // The rounds start once the flood does: a login slower than 300 rounds left none to see.
  std::promise<void> flowing;
  std::thread notifier([&] {
    Conn c = connect();
    bool first = true;
    while (!stop.load()) {
      const bool sent = testing::Exec(c.get(), "NOTIFY flood, 'payload of the flood'").ok;
      if (std::exchange(first, false)) flowing.set_value();
      if (!sent) return;
    }
  });
  flowing.get_future().wait();
  int received = 0, answered = 0;
  std::string failure;
  for (int i = 0; i < 300 && failure.empty(); i++) {
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) failure = "key update refused";
    Answer a = testing::Exec(listener.get(), "SELECT count(*) FROM m");
    if (!a.ok) failure = fmt::format("round {}: {}", i, a.error);
    answered += a.ok ? 1 : 0;
    PQconsumeInput(listener.get());
    while (PGnotify* n = PQnotifies(listener.get())) {
      received++;
      PQfreemem(n);
    }
  }
  stop.store(true);
  notifier.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(answered, 300);
  EXPECT_GT(received, 0);
  EXPECT_EQ(PQstatus(listener.get()), CONNECTION_OK);
}

// Connections stalled at every step of a TLS start (after the SSLRequest's answer, inside the
// ClientHello, after the handshake before the start-up packet) hold no thread each: the node
// runs their handshakes where it waits for first packets, and logins, encrypted and in clear,
// go on while they hold.
TEST_F(HostileTest, StalledTLSHandshakesHoldNoThread) {
  const std::string certDir = dir_.File("tls");
  ASSERT_EQ(::mkdir(certDir.c_str(), 0700), 0);
  e2e::MakeCert(certDir, "0x2002");
  if (HasFatalFailure()) return;
  // The stalls keep their slots for as long as the test looks at them.
  startNode(fmt::format("[tls]\ncert = \"{0}/cert.pem\"\nkey = \"{0}/key.pem\"\n", certDir),
            {"VORN_PG_STARTUP_TIMEOUT_MS=600000"});
  {
    Conn c = connect();
    ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  }
  const int64_t threads = node_->Threads();
  const int64_t idle = node_->ResidentBytes();
  const std::string sslRequest = be32(8) + be32(80877103);
  struct stalled {
    int fd = -1;
    SSL* ssl = nullptr;
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<stalled> held;
  constexpr int kStalls = 600;
  for (int i = 0; i < kStalls; i++) {
    stalled s;
    s.fd = dialFrom(fmt::format("127.0.0.{}", 2 + i % 6).c_str(), pgPort_);
    ASSERT_GE(s.fd, 0) << i;
    held.push_back(s);
    ASSERT_TRUE(testing::SendAll(s.fd, sslRequest));
    char answer = 0;
    ASSERT_TRUE(readFull(s.fd, &answer, 1)) << i;
    ASSERT_EQ(answer, 'S') << i;
    switch (i % 3) {
      case 0:  // silent after the answer
        break;
      case 1:  // a record header announcing 512 bytes of ClientHello, and nothing of them
        ASSERT_TRUE(testing::SendAll(s.fd, std::string("\x16\x03\x01\x02\x00", 5)));
        break;
      case 2:  // the whole handshake, then silent
        held.back().ssl = SSL_new(ctx);
        SSL_set_fd(held.back().ssl, s.fd);
        ASSERT_EQ(SSL_connect(held.back().ssl), 1) << i;
        break;
    }
  }
  loginAndCount();
  {
    Conn tls = connect("d1", "require");
    ASSERT_EQ(PQstatus(tls.get()), CONNECTION_OK) << PQerrorMessage(tls.get());
    EXPECT_NE(PQsslStruct(tls.get(), "OpenSSL"), nullptr);
    Answer a = testing::Exec(tls.get(), "SELECT count(*) FROM m");
    ASSERT_TRUE(a.ok) << a.error;
  }
  EXPECT_LE(node_->Threads(), threads + kSpareThreads);
  expectResidentNear(idle);
  for (stalled& s : held) {
    SSL_free(s.ssl);
    ::close(s.fd);
  }
  SSL_CTX_free(ctx);
  loginAndCount();
}

// A bootstrap file that is not JSON is parked with a reason naming the position and kind of
// the error, never the password it holds, and standard error does not show it either.
TEST_F(HostileTest, UnparsableBootstrapFileKeepsItsPasswordOut) {
  startNode();
  const std::string file = root_ + "/bootstrap-admin.json";
  testing::WriteBytes(file + ".tmp", R"({"user": "ops", "password": "Hunter2-Secret-Value)");
  ASSERT_EQ(::rename((file + ".tmp").c_str(), file.c_str()), 0);
  bool parked = false;
  for (int i = 0; i < 1500 && !parked; i++) {
    parked = std::filesystem::exists(file + ".rejected");
    if (!parked) ::usleep(10000);
  }
  ASSERT_TRUE(parked);
  std::string reason = testing::ReadBytes(file + ".rejected");
  EXPECT_NE(reason.find("invalid JSON"), std::string::npos) << reason;
  EXPECT_NE(reason.find("column"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("Hunter2"), std::string::npos) << reason;
  ASSERT_TRUE(node_->WaitForStderr("bootstrap-admin.json"));
  EXPECT_EQ(node_->Stderr().find("Hunter2"), std::string::npos) << node_->Stderr();
  EXPECT_EQ(nodeLog().find("Hunter2"), std::string::npos);
}

// 100 logged-in sessions each announce a Query of 64 MiB - 1 and send no body: the node's
// resident memory stays within 100 MB of its idle figure, and it answers a new client.
TEST_F(HostileTest, AnnouncedBodiesReserveNothing) {
  startNode();
  {
    Conn c = connect();
    ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  }
  const int64_t idle = node_->ResidentBytes();
  std::vector<Conn> sessions;
  const std::string header = std::string("Q") + be32((64u << 20) - 1);
  for (int i = 0; i < 100; i++) {
    Conn c = connect();
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    ASSERT_TRUE(testing::SendAll(PQsocket(c.get()), header));
    sessions.push_back(std::move(c));
  }
  loginAndCount();
  const int64_t during = node_->ResidentBytes();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer's shadow memory and per-thread state for 100 sessions dwarf the bound; what
  // reserving every announced body would take (6.4 GB) still stands far above this one.
  const int64_t bound = int64_t(1) << 30;
#else
  const int64_t bound = int64_t(100) << 20;
#endif
  EXPECT_LT(during - idle, bound) << idle << " -> " << during;
  sessions.clear();
  loginAndCount();
}

// Sessions that each sent one huge statement and then went idle hold nothing of it: the
// node's resident memory comes back within 100 MB of its idle figure, and it still answers.
TEST_F(HostileTest, IdleSessionsKeepNothingOfTheirHugeStatements) {
  startNode();
  {
    Conn c = connect();
    ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  }
  const int64_t idle = node_->ResidentBytes();
  // 40 MiB each: past the allocator's largest mapping threshold, so what the node frees goes
  // back to the system and what it keeps shows.
  const std::string huge = "SELECT count(*) FROM m" + std::string(size_t(40) << 20, ' ');
  std::vector<Conn> sessions;
  for (int i = 0; i < 6; i++) {
    Conn c = connect();
    Answer a = testing::Exec(c.get(), huge);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.Lines(), std::vector<std::string>{"0"});
    sessions.push_back(std::move(c));
  }
  const int64_t held = node_->ResidentBytes();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // (A sanitizer's allocator keeps freed blocks in a quarantine as large as the kept bodies
  // would be: the figure says nothing there.)
  EXPECT_LT(held - idle, int64_t(100) << 20) << idle << " -> " << held;
#endif
  (void)idle;
  (void)held;
  loginAndCount();
}

// Sessions that each sent a statement of nearly 1 MiB and took a reply of some 100 KB, then
// went idle, keep neither buffer: 200 of them leave the node's memory within 100 MB of its
// idle figure (they would hold about 200 MB).
TEST_F(HostileTest, IdleSessionsGiveTheirBuffersBack) {
  Conn first = startWithTable({});
  std::string rows = "INSERT INTO m (entity, ts, v) VALUES ";
  for (int i = 0; i < 2000; i++) rows += fmt::format("{}('e{}', {}, 1.5)", i > 0 ? ", " : "", i % 50, 1000 + i);
  ASSERT_TRUE(testing::Exec(first.get(), rows).ok);
  const int64_t idle = node_->ResidentBytes();
  const std::string statement = "SELECT * FROM m" + std::string(900000, ' ');
  std::vector<Conn> sessions;
  for (int i = 0; i < 200; i++) {
    Conn c = connect();
    Answer a = testing::Exec(c.get(), statement);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.Lines().size(), 2000u);
    sessions.push_back(std::move(c));
  }
  expectResidentNear(idle);
  sessions.clear();
  loginAndCount();
}

// A 64 MiB Query is held once while it runs: the node's peak resident memory stays within
// 100 MB of its idle figure (one copy of the text and the message that brought it would be
// two). The text splits into one statement that fails to parse; the connection goes on.
TEST_F(HostileTest, AHugeQueryIsHeldOnce) {
  startNode();
  Conn c = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  std::string huge = "x";
  while (huge.size() + 7 < (size_t(64) << 20) - 16) huge += " atomic";
  const int64_t idle = node_->ResidentBytes();
  ASSERT_TRUE(node_->ResetPeakResident());
  Answer a = testing::Exec(c.get(), huge);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error.find("x"), std::string::npos) << a.error;
  const int64_t peak = node_->PeakResidentBytes();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // (A sanitizer's allocator keeps freed blocks in a quarantine: the figure says nothing there.)
  EXPECT_LT(peak - idle, int64_t(100) << 20) << idle << " -> " << peak;
#endif
  (void)idle;
  (void)peak;
  a = testing::Exec(c.get(), "SELECT count(*) FROM m");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.Lines(), std::vector<std::string>{"0"});
}

// A listener whose socket takes (almost) nothing, and a NOTIFY flood on its channel until the
// node's end of that connection holds a full send queue: its notification forwarder is then
// blocked in a write.
class stalledListener {
 public:
  stalledListener(Conn c, int pgPort) : c_(std::move(c)) {
    int small = 4096;
    ::setsockopt(PQsocket(c_.get()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_TRUE(testing::Exec(c_.get(), "LISTEN flood").ok);
    end_ = nodeEndOf(PQsocket(c_.get()), pgPort);
  }
  PGconn* get() const { return c_.get(); }
  const std::string& inode() const { return end_.inode; }

 private:
  Conn c_;
  nodeEnd end_;
};

// Sends batches of 40 NOTIFYs of 8,000 bytes on channel flood through c until done() holds
// (false when it never did within a minute). The bound only ends a failing run: a count of
// batches would run out sooner the faster the node answers them.
template <class Done>
bool floodUntil(PGconn* c, Done&& done) {
  std::string batch;
  for (int i = 0; i < 40; i++) batch += "NOTIFY flood, '" + std::string(8000, 'p') + "';";
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (done()) return true;
    Answer a = testing::Exec(c, batch);
    if (!a.ok) return false;
  }
  return done();
}

// A client that listens and stops reading is closed once a write to it makes no progress
// for the write deadline; the node serves everyone else meanwhile.
TEST_F(HostileTest, ClientThatStopsReadingIsClosedPastTheWriteDeadline) {
  Conn c = startWithTable({"VORN_PG_WRITE_TIMEOUT_MS=500"});
  stalledListener l(connect(), pgPort_);
  ASSERT_FALSE(l.inode().empty());
  ASSERT_TRUE(holdsSocket(node_->Pid(), l.inode()));
  // Each batch keeps the forwarder writing.
  EXPECT_TRUE(floodUntil(c.get(), [&] { return !holdsSocket(node_->Pid(), l.inode()); }));
  EXPECT_TRUE(waitLog("pg: admin disconnected"));
  loginAndCount();
}

// A client that sends Terminate while its forwarder is blocked writing to it, and never reads
// again, frees its thread, socket and session at once, long before the write deadline.
TEST_F(HostileTest, TerminateWithoutReadingFreesTheConnection) {
  Conn c = startWithTable({"VORN_PG_WRITE_TIMEOUT_MS=3600000"});
  stalledListener l(connect(), pgPort_);
  ASSERT_FALSE(l.inode().empty());
  // Full once the node's send queue stops growing across three batches.
  uint64_t last = 0;
  int still = 0;
  ASSERT_TRUE(floodUntil(c.get(), [&] {
    uint64_t q = nodeEndOf(PQsocket(l.get()), pgPort_).sendQueue;
    still = q > 0 && q == last ? still + 1 : 0;
    last = q;
    return still >= 3;
  }));
  ASSERT_TRUE(testing::SendAll(PQsocket(l.get()), std::string("X") + be32(4)));
  bool freed = false;
  for (int i = 0; i < 2000 && !freed; i++) {
    freed = !holdsSocket(node_->Pid(), l.inode());
    if (!freed) ::usleep(10000);
  }
  EXPECT_TRUE(freed);
  loginAndCount();
}

// A connection holds at most 1,000 prepared statements; past them Parse is refused with 54000
// and the connection goes on. DEALLOCATE, by name and ALL, gives their room back.
TEST_F(HostileTest, PreparedStatementsAreBoundedAndDeallocated) {
  startNode();
  Conn c = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  auto prepare = [&](const std::string& name) {
    testing::Res r(PQprepare(c.get(), name.c_str(), "SELECT count(*) FROM m", 0, nullptr));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return std::string();
    const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    return std::string(s != nullptr ? s : "?") + " " + PQresultErrorMessage(r.get());
  };
  for (int i = 0; i < 1000; i++) ASSERT_EQ(prepare(fmt::format("s{}", i)), "") << i;
  const std::string refused = prepare("s1000");
  EXPECT_TRUE(refused.starts_with("54000 ERROR:  too many prepared statements on this connection")) << refused;
  Answer a = testing::Exec(c.get(), "DEALLOCATE s0");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.tag, "DEALLOCATE");
  EXPECT_EQ(prepare("s1000"), "");
  EXPECT_FALSE(prepare("s1001").empty());
  a = testing::Exec(c.get(), "DEALLOCATE s0");
  EXPECT_NE(a.error.find("prepared statement \"s0\" does not exist"), std::string::npos) << a.error;
  a = testing::Exec(c.get(), "DEALLOCATE ALL");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.tag, "DEALLOCATE ALL");
  testing::Res gone(PQdescribePrepared(c.get(), "s5"));
  EXPECT_EQ(PQresultStatus(gone.get()), PGRES_FATAL_ERROR);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(prepare(fmt::format("t{}", i)), "") << i;
  testing::Res ran(PQexecPrepared(c.get(), "t999", 0, nullptr, nullptr, nullptr, 0));
  ASSERT_EQ(PQresultStatus(ran.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(ran.get());
  EXPECT_STREQ(PQgetvalue(ran.get(), 0, 0), "0");
}

// A connection holds at most 1,000 portals, and its statements and portals 64 MiB of names and
// texts together: past either bound Bind is refused with 54000, the rest of the extended
// batch is skipped to Sync, and the connection goes on; closing a portal gives its room back.
TEST_F(HostileTest, PortalsAreBoundedInCountAndBytes) {
  startNode();
  Conn c = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  const int fd = PQsocket(c.get());
  std::string batch = parseMsg("s", "SELECT count(*) FROM m");
  for (int i = 0; i < 1000; i++) batch += bindMsg(fmt::format("p{}", i), "s");
  batch += bindMsg("p1000", "s") + bindMsg("p1001", "s") + syncMsg();
  ASSERT_TRUE(testing::SendAll(fd, batch));
  untilReady r = readUntilReady(fd);
  EXPECT_EQ(r.types, "1" + std::string(1000, '2') + "EZ");
  EXPECT_TRUE(r.error.starts_with("54000 too many portals on this connection")) << r.error;

  ASSERT_TRUE(testing::SendAll(fd, closePortalMsg("p0") + bindMsg("p1000", "s") + bindMsg("p1001", "s") + syncMsg()));
  r = readUntilReady(fd);
  EXPECT_EQ(r.types, "32EZ");
  EXPECT_TRUE(r.error.starts_with("54000 too many portals")) << r.error;
  ASSERT_TRUE(testing::SendAll(fd, executeMsg("p1000") + syncMsg()));
  r = readUntilReady(fd);
  EXPECT_EQ(r.types, "DCZ") << r.error;

  // 1 MiB texts: the statement and 62 portals of it fit in 64 MiB with their names, one
  // more portal does not, however few portals that is.
  Conn big = connect();
  const int bfd = PQsocket(big.get());
  const std::string text = "SELECT count(*) FROM m" + std::string((1 << 20) - 22, ' ');
  batch = parseMsg("big", text);
  for (int i = 0; i < 64; i++) batch += bindMsg(fmt::format("b{}", i), "big");
  ASSERT_TRUE(testing::SendAll(bfd, batch + syncMsg()));
  r = readUntilReady(bfd);
  EXPECT_EQ(r.types, "1" + std::string(62, '2') + "EZ");
  EXPECT_TRUE(r.error.starts_with("54000 too many portals")) << r.error;
  ASSERT_TRUE(testing::SendAll(bfd, closePortalMsg("b0") + bindMsg("b62", "big") + executeMsg("b62") + syncMsg()));
  r = readUntilReady(bfd);
  EXPECT_EQ(r.types, "32DCZ") << r.error;
  loginAndCount();
}

// A result of 65,535 columns is described and its rows sent; one of 65,536 is refused with
// 54011 before anything of it is written, and the connection answers its next statement.
TEST_F(HostileTest, ResultsWiderThanARowDescriptionAreRefused) {
  startNode();
  Conn c = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  ASSERT_TRUE(testing::Exec(c.get(), "INSERT INTO m (entity, ts, v) VALUES ('e', 1700000000000, 1.5)").ok);
  auto columns = [](int n) {
    std::string q = "SELECT v";
    for (int i = 1; i < n; i++) q += ", v";
    return q + " FROM m";
  };
  {
    testing::Res widest(PQexec(c.get(), columns(65535).c_str()));
    ASSERT_EQ(PQresultStatus(widest.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(widest.get());
    EXPECT_EQ(PQnfields(widest.get()), 65535);
    EXPECT_STREQ(PQfname(widest.get(), 65534), "v");
    ASSERT_EQ(PQntuples(widest.get()), 1);
    EXPECT_STREQ(PQgetvalue(widest.get(), 0, 65534), "1.5");
  }
  testing::Res wider(PQexec(c.get(), columns(65536).c_str()));
  EXPECT_EQ(PQresultStatus(wider.get()), PGRES_FATAL_ERROR);
  const char* state = PQresultErrorField(wider.get(), PG_DIAG_SQLSTATE);
  EXPECT_STREQ(state != nullptr ? state : "", "54011");
  EXPECT_NE(std::string(PQresultErrorMessage(wider.get())).find("65536 columns exceeds the protocol's 65535"),
            std::string::npos)
      << PQresultErrorMessage(wider.get());
  Answer a = testing::Exec(c.get(), "SELECT count(*) FROM m");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.Lines(), std::vector<std::string>{"1"});
  loginAndCount();
}

// A non-administrator learns nothing of which user names exist in other databases: creating,
// altering and dropping a taken name is refused as a free one is.
TEST_F(HostileTest, UserNamesOfOtherDatabasesCannotBeProbed) {
  auth::User user, owner, elsewhere;
  user.DB = owner.DB = "d1";
  owner.Owner = true;
  elsewhere.DB = "d2";
  ASSERT_OK(users_->Create("u1", "pw1", user));
  ASSERT_OK(users_->Create("o1", "pw2", owner));
  ASSERT_OK(users_->Create("taken", "pw3", elsewhere));
  startNode();
  auto refusal = [&](const std::string& who, const std::string& pw, const std::string& stmt) {
    testing::RunResult r = psqlAs(who, pw, "d1", {stmt});
    EXPECT_NE(r.Status, 0) << who << ": " << stmt;
    size_t at = r.Stderr.find("ERROR:");
    return at == std::string::npos ? r.Stderr : r.Stderr.substr(at);
  };
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"u1", "CREATE USER {} PASSWORD 'x'"},
      {"u1", "CREATE USER {} PASSWORD 'x' ADMIN"},
      {"o1", "CREATE USER {} PASSWORD 'x' DATABASE d2"},
      {"u1", "ALTER USER {} PASSWORD 'x'"},
      {"o1", "ALTER USER {} DISABLE"},
      {"o1", "DROP USER {}"},
  };
  for (const auto& [who, form] : probes) {
    const std::string pw = who == "u1" ? "pw1" : "pw2";
    const std::string taken = refusal(who, pw, fmt::format(fmt::runtime(form), "taken"));
    EXPECT_NE(taken.find("permission denied"), std::string::npos) << who << ": " << form << ": " << taken;
    EXPECT_EQ(taken, refusal(who, pw, fmt::format(fmt::runtime(form), "free_name"))) << who << ": " << form;
  }
  // The owner may create users, so a taken name is refused for what it is.
  EXPECT_NE(refusal("o1", "pw2", "CREATE USER taken PASSWORD 'x'").find("already exists"), std::string::npos);
}

}  // namespace
}  // namespace vorn
