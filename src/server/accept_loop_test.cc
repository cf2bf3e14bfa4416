// The listeners' accept loop: every accepted socket is handed over close-on-exec, shutting
// the listener down ends the loop without an error, and a descriptor that is no listener
// ends it with the listener's name in the error.
#include "server/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace vorn::server {
namespace {

// A loopback listener on a free port.
struct listener {
  int fd = -1;
  int port = 0;
  listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~listener() { ::close(fd); }
};

TEST(AcceptLoop, HandsOverEveryConnectionCloseOnExecUntilShutDown) {
  listener l;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;  // guarded by mu
  Error served = Error::New("not returned");
  std::thread loop([&] {
    served = AcceptLoop(l.fd, "test", [&](int fd) {
      std::lock_guard lk(mu);
      got.push_back(fd);
      cv.notify_all();
    });
  });

  const int kConns = 3;
  std::vector<int> clients;
  for (int i = 0; i < kConns; i++) {
    int c = testing::DialLoopback(l.port);
    ASSERT_GE(c, 0);
    clients.push_back(c);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got.size() == size_t(i + 1); });
  }
  ::shutdown(l.fd, SHUT_RDWR);
  loop.join();
  EXPECT_TRUE(served.ok()) << served.message();

  ASSERT_EQ(got.size(), size_t(kConns));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NE(::fcntl(got[i], F_GETFD) & FD_CLOEXEC, 0) << "connection " << i;
    // The client reads end-of-file once the accepted side of its connection is closed.
    ::close(got[i]);
    char b;
    EXPECT_EQ(::read(clients[i], &b, 1), 0) << "connection " << i;
    ::close(clients[i]);
  }
}

TEST(AcceptLoop, EndsQuietlyOnAClosedListener) {
  int fd;
  {
    listener l;
    fd = l.fd;
  }
  int calls = 0;
  Error served = AcceptLoop(fd, "test", [&](int) { calls++; });
  EXPECT_TRUE(served.ok()) << served.message();
  EXPECT_EQ(calls, 0);
}

TEST(AcceptLoop, ReportsADescriptorThatIsNoListener) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int calls = 0;
  Error served = AcceptLoop(p[0], "test", [&](int) { calls++; });
  EXPECT_EQ(served.message(), "test: accept: Socket operation on non-socket");
  EXPECT_EQ(calls, 0);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(StartDetached, RunsTheFunctionOnAnotherThread) {
  std::mutex mu;
  std::thread::id ran;  // guarded by mu
  bool done = false;    // guarded by mu
  std::condition_variable cv;
  Error err = StartDetached([&] {
    std::lock_guard lk(mu);
    ran = std::this_thread::get_id();
    done = true;
    cv.notify_all();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
  EXPECT_NE(ran, std::this_thread::get_id());
}

}  // namespace
}  // namespace vorn::server
