// The PostgreSQL server's accept loop and login limits over loopback sockets: a connection
// that sends nothing within the start-up time-out is closed, one address cannot take every
// login slot, a connection beyond the slots is told why, shutting the listener down ends Serve
// without an error, draining closes the connections that are still logging in, and silent
// connections hold no thread.
#include "server/pg_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace vorn::server {
namespace {

class PGServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = auth::Store::Load(tmp_.File("users.json"));
    ASSERT_OK(u);
    srv_.Users = *u;
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd_, 512), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  void start() {
    serving_ = std::thread([this] { served_ = srv_.Serve(lfd_); });
  }

  void TearDown() override {
    ::shutdown(lfd_, SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    EXPECT_OK(served_);
    ::close(lfd_);
    srv_.WaitConnections();
  }

  // A connection from the loopback address from (any of 127.0.0.0/8 reaches the listener).
  int dial(const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Blocks until the server closes fd; true when it did so without sending a byte.
  static bool closedSilently(int fd) {
    char b;
    ssize_t n = ::read(fd, &b, 1);
    return n == 0;
  }

  // A StartupMessage for user u (an unknown user gets the exchange of a decoy record).
  static std::string startupPacket(const std::string& u) {
    std::string body = std::string("\0\3\0\0", 4) + "user" + '\0' + u + '\0' + '\0';
    uint32_t n = htonl(uint32_t(body.size() + 4));
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
  }
  static void sendStartup(int fd, const std::string& u) {
    std::string pkt = startupPacket(u);
    ASSERT_EQ(::write(fd, pkt.data(), pkt.size()), ssize_t(pkt.size()));
  }

  // Everything the server sends until it closes fd.
  static std::string readToEnd(int fd) {
    std::string out;
    char b[4096];
    for (;;) {
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return out;
      out.append(b, size_t(n));
    }
  }

  void waitLoggingIn(int n) {
    while (srv_.LoggingIn() != n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  testing::TempDir tmp_{"vorn-pgserver-test"};
  PGServer srv_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread serving_;
  Error served_;
};

TEST_F(PGServerTest, StartupTimeOutClosesASilentConnection) {
  srv_.StartupTimeout = std::chrono::milliseconds(100);
  start();
  int fd = dial();
  EXPECT_TRUE(closedSilently(fd));
  ::close(fd);
}

TEST_F(PGServerTest, LoginTimeOutClosesAStalledExchange) {
  srv_.AuthTimeout = std::chrono::milliseconds(100);
  start();
  int fd = dial();
  sendStartup(fd, "nobody");
  std::string got = readToEnd(fd);  // AuthenticationSASL, then the close
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], 'R');
  ::close(fd);
}

// Silent connections from one address hold only that address's share of the start-up slots:
// beyond it a silent connection is closed after the short time, while a client that sends
// its start-up packet at once is served, and another address keeps the full time.
TEST_F(PGServerTest, SilentConnectionsOfOneAddressLeaveRoomForOthers) {
  srv_.StartupTimeout = std::chrono::hours(1);
  start();
  std::vector<int> silent;
  for (int i = 0; i < kMaxAwaitingStartupPerHost; i++) silent.push_back(dial("127.0.0.2"));
  waitLoggingIn(kMaxAwaitingStartupPerHost);
  int crowded = dial("127.0.0.2");
  EXPECT_TRUE(closedSilently(crowded));  // after the short time, not the hour
  ::close(crowded);
  int prompt = dial("127.0.0.2");
  sendStartup(prompt, "nobody");
  char r = 0;
  ASSERT_EQ(::read(prompt, &r, 1), 1);
  EXPECT_EQ(r, 'R');
  ::close(prompt);
  waitLoggingIn(kMaxAwaitingStartupPerHost);
  int other = dial("127.0.0.3");
  waitLoggingIn(kMaxAwaitingStartupPerHost + 1);  // it holds a slot of the full time
  ::close(other);
  for (int fd : silent) ::close(fd);
  waitLoggingIn(0);
}

// Connections stalled in their password exchange hold at most their address's share of the
// exchange slots; the next one from that address is refused with FATAL 53300 and a reason,
// and another address still logs in.
TEST_F(PGServerTest, StalledExchangesOfOneAddressAreRefusedWithAReason) {
  start();
  std::vector<int> stalled;
  for (int i = 0; i < kMaxUnauthenticatedPerHost; i++) {
    int fd = dial("127.0.0.2");
    sendStartup(fd, "nobody");
    char r = 0;
    ASSERT_EQ(::read(fd, &r, 1), 1);
    stalled.push_back(fd);
  }
  int refused = dial("127.0.0.2");
  sendStartup(refused, "nobody");
  std::string got = readToEnd(refused);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], 'E');
  EXPECT_NE(got.find("53300"), std::string::npos);
  EXPECT_NE(got.find("too many connections logging in"), std::string::npos);
  ::close(refused);
  int other = dial("127.0.0.3");
  sendStartup(other, "nobody");
  char r = 0;
  ASSERT_EQ(::read(other, &r, 1), 1);
  EXPECT_EQ(r, 'R');
  ::close(other);
  for (int fd : stalled) ::close(fd);
  waitLoggingIn(0);
}

// The threads of this process, from /proc/self/status.
int threadsNow() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Connections that have sent nothing wait without a thread each; one whose start-up packet
// comes meanwhile, split in two writes, is served on its own.
TEST_F(PGServerTest, SilentConnectionsHoldNoThreads) {
  srv_.StartupTimeout = std::chrono::hours(1);
  start();
  std::vector<int> silent{dial("127.0.0.2")};
  waitLoggingIn(1);
  const int before = threadsNow();
  for (int i = 1; i < 200; i++) silent.push_back(dial("127.0.0.2"));
  waitLoggingIn(200);
  EXPECT_EQ(threadsNow(), before);
  int prompt = dial("127.0.0.3");
  const std::string pkt = startupPacket("nobody");
  ASSERT_EQ(::write(prompt, pkt.data(), 6), 6);
  ASSERT_EQ(::write(prompt, pkt.data() + 6, pkt.size() - 6), ssize_t(pkt.size() - 6));
  char r = 0;
  ASSERT_EQ(::read(prompt, &r, 1), 1);
  EXPECT_EQ(r, 'R');
  ::close(prompt);
  for (int fd : silent) ::close(fd);
  waitLoggingIn(0);
}

TEST_F(PGServerTest, DrainClosesLoggingInConnectionsAndRefusesNewOnes) {
  srv_.StartupTimeout = std::chrono::hours(1);  // only the drain can close them
  start();
  std::vector<int> waiting;
  for (int i = 0; i < 3; i++) waiting.push_back(dial());
  while (srv_.LoggingIn() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Not a single connection is left once Drain returns, long before the login time-out.
  EXPECT_EQ(srv_.Drain(std::chrono::minutes(10)), 0);
  for (int fd : waiting) {
    EXPECT_TRUE(closedSilently(fd));
    ::close(fd);
  }
  // The listener still accepts (it is shut by its owner), but nothing is served any more.
  int late = dial();
  EXPECT_TRUE(closedSilently(late));
  ::close(late);
}

TEST(PGServerServe, RequireTLSWithoutTLSRefusesToServe) {
  PGServer srv;
  srv.RequireTLS = true;
  Error err = srv.Serve(-1);
  EXPECT_EQ(err.message(), "pg-wire: TLS is required but no TLS configuration was supplied");
}

}  // namespace
}  // namespace vorn::server
