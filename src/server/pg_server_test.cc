// The PostgreSQL server's accept loop and login limits over loopback sockets: a connection
// that does not log in within the time-out is closed, connections beyond the number allowed
// to be logging in at once are closed at once, and shutting the listener down ends Serve
// without an error, and draining closes the connections that are still logging in.
#include "server/pg_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

  int dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

  testing::TempDir tmp_{"vorn-pgserver-test"};
  PGServer srv_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread serving_;
  Error served_;
};

TEST_F(PGServerTest, LoginTimeOutClosesAnIdleConnection) {
  srv_.AuthTimeout = std::chrono::milliseconds(100);
  start();
  int fd = dial();
  EXPECT_TRUE(closedSilently(fd));
  ::close(fd);
}

TEST_F(PGServerTest, ConnectionsBeyondTheLoginLimitAreClosedAtOnce) {
  start();
  std::vector<int> idle;
  for (int i = 0; i < kMaxUnauthenticated; i++) idle.push_back(dial());
  while (srv_.LoggingIn() < kMaxUnauthenticated) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int extra = dial();
  EXPECT_TRUE(closedSilently(extra));
  ::close(extra);
  // Once one logging-in connection goes, a new one is admitted again (it stays open until the
  // server reads its start-up packet: here a protocol 2.0 packet, closed without a reply).
  ::close(idle.back());
  idle.pop_back();
  while (srv_.LoggingIn() >= kMaxUnauthenticated) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int next = dial();
  while (srv_.LoggingIn() < kMaxUnauthenticated) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const unsigned char v2[8] = {0, 0, 0, 8, 0, 2, 0, 0};
  ASSERT_EQ(::write(next, v2, sizeof v2), ssize_t(sizeof v2));
  EXPECT_TRUE(closedSilently(next));
  ::close(next);
  for (int fd : idle) ::close(fd);
}

TEST_F(PGServerTest, DrainClosesLoggingInConnectionsAndRefusesNewOnes) {
  srv_.AuthTimeout = std::chrono::hours(1);  // only the drain can close them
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
