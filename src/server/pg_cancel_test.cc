// Tests of the cancel table and the peer watcher.
#include "server/pg_cancel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace vorn::server {
namespace {

TEST(PGCancels, MatchingIdAndSecretOnly) {
  pgCancels t;
  std::atomic<int> a{0}, b{0};
  t.Put(7, 1234, [&] { a++; });
  t.Put(8, 99, [&] { b++; });
  EXPECT_FALSE(t.Cancel(7, 1235));  // wrong secret
  EXPECT_FALSE(t.Cancel(9, 1234));  // unknown id
  EXPECT_TRUE(t.Cancel(7, 1234));
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  t.Put(7, 5, [&] { b++; });  // a new connection under the same id replaces the entry
  EXPECT_FALSE(t.Cancel(7, 1234));
  EXPECT_TRUE(t.Cancel(7, 5));
  EXPECT_EQ(b.load(), 1);
  t.Remove(7);
  EXPECT_FALSE(t.Cancel(7, 5));
}

TEST(PGCancels, ConcurrentRequestsAndRemoval) {
  pgCancels t;
  std::atomic<int> hits{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (uint32_t i = 0; i < 2000; i++) {
        uint32_t pid = uint32_t(w) * 10000 + i;
        t.Put(pid, i, [&] { hits++; });
        EXPECT_TRUE(t.Cancel(pid, i));
        t.Remove(pid);
        EXPECT_FALSE(t.Cancel(pid, i));
      }
    });
  }
  for (auto& th : workers) th.join();
  EXPECT_EQ(hits.load(), 8000);
}

TEST(PeerWatcher, HangUpCancelsOnceAndStopWaits) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::promise<void> gone;
  std::atomic<int> calls{0};
  peerTicker fast(std::chrono::milliseconds(5));
  {
    peerWatcher w(fast, sv[0], [&] {
      if (calls++ == 0) gone.set_value();
    });
    ::shutdown(sv[1], SHUT_WR);  // the client stops sending
    EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(calls.load(), 1);

  // A watcher of a live connection calls nothing and stops when destroyed.
  int sv2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  std::atomic<int> none{0};
  peerTicker slow(std::chrono::hours(1));
  { peerWatcher w(slow, sv2[0], [&] { none++; }); }
  EXPECT_EQ(none.load(), 0);
  for (int fd : {sv[0], sv[1], sv2[0], sv2[1]}) ::close(fd);
}

// One ticker watches many connections: exactly those whose clients hang up are called, each
// once, while the others' watches go on and end when destroyed.
TEST(PeerWatcher, OneTickerCallsOnlyTheConnectionsThatHungUp) {
  constexpr int kConns = 40;
  peerTicker ticker(std::chrono::milliseconds(2));
  std::vector<std::array<int, 2>> socks(kConns);
  std::vector<std::atomic<int>> calls(kConns);
  std::atomic<int> called{0};
  std::promise<void> allGone;
  std::vector<std::unique_ptr<peerWatcher>> watches;
  for (int i = 0; i < kConns; i++) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks[i].data()), 0);
    watches.push_back(std::make_unique<peerWatcher>(ticker, socks[i][0], [&, i] {
      calls[i]++;
      if (++called == kConns / 2) allGone.set_value();
    }));
  }
  for (int i = 0; i < kConns; i += 2) ::shutdown(socks[i][1], SHUT_WR);
  EXPECT_EQ(allGone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The live half was polled as often meanwhile and stays uncalled.
  watches.clear();
  for (int i = 0; i < kConns; i++) {
    EXPECT_EQ(calls[i].load(), i % 2 == 0 ? 1 : 0) << i;
    ::close(socks[i][0]);
    ::close(socks[i][1]);
  }
}

TEST(PeerWatcher, OnlyTCPSockets) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_FALSE(IsTCPSocket(sv[0]));
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(IsTCPSocket(tcp));
  EXPECT_FALSE(IsTCPSocket(-1));
  for (int fd : {sv[0], sv[1], tcp}) ::close(fd);
}

}  // namespace
}  // namespace vorn::server
