// The waiter of connections before their first start-up packet: when the bytes in a socket
// make a whole first packet, and that a connection is handed on once and only once they do,
// or closed at its deadline, when the client hangs up, or at shut-down.
#include "server/pg_waiting.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::server {
namespace {

std::string be32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// A packet of n bytes in all (its length word included).
std::string packetOf(uint32_t n) { return be32(n) + std::string(n - 4, 'x'); }

TEST(FirstPacketState, FromTheBytesInTheSocket) {
  const std::string startup = packetOf(40);
  struct testCase {
    const char* name;
    std::string sent;
    bool hangUp;
    firstPacket want;
  };
  const testCase cases[] = {
      {"nothing yet", "", false, firstPacket::Wait},
      {"nothing, then the close", "", true, firstPacket::Gone},
      {"part of the length", std::string("\0\0", 2), false, firstPacket::Wait},
      {"part of the length, then the close", std::string("\0\0", 2), true, firstPacket::Gone},
      {"part of the packet", startup.substr(0, 20), false, firstPacket::Wait},
      {"part of the packet, then the close", startup.substr(0, 20), true, firstPacket::Gone},
      {"the whole packet", startup, false, firstPacket::Ready},
      {"the whole packet, then the close", startup, true, firstPacket::Ready},
      {"an SSLRequest", be32(8) + be32(80877103), false, firstPacket::Ready},
      {"a packet and what follows it", startup + "more", false, firstPacket::Ready},
      {"a length below any packet's", be32(7), false, firstPacket::Ready},
      {"a length above any start-up packet's", be32(10005), false, firstPacket::Ready},
      {"the longest start-up packet", packetOf(10004), false, firstPacket::Ready},
  };
  for (const testCase& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::write(sv[0], c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
    if (c.hangUp) ::shutdown(sv[0], SHUT_WR);
    EXPECT_EQ(firstPacketState(sv[1], c.hangUp), c.want) << c.name;
    // Nothing was taken from the socket: the connection's thread reads it all.
    std::string left(c.sent.size() + 1, '\0');
    ssize_t n = ::recv(sv[1], left.data(), left.size(), MSG_DONTWAIT);
    EXPECT_EQ(n, c.sent.empty() ? (c.hangUp ? 0 : -1) : ssize_t(c.sent.size())) << c.name;
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

// What the waiter did with each connection, by the name the test gave it.
class WaiterTest : public ::testing::Test {
 protected:
  struct outcome {
    std::vector<std::string> ready, dropped;
  };

  // A connection named name whose peer end the test keeps (peers_[name]); it waits for its
  // first packet for the time within.
  void add(const std::string& name, std::chrono::steady_clock::duration within = std::chrono::hours(1)) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peers_[name] = sv[0];
    pendingLogin p;
    p.fd = sv[1];
    p.host = name;
    p.deadline = std::chrono::steady_clock::now() + within;
    waiter_.Add(std::move(p));
  }

  void send(const std::string& name, std::string_view bytes) {
    ASSERT_EQ(::write(peers_[name], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  // Waits until n connections in all have been handed on or dropped; the names of each, sorted.
  outcome waitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return got_.ready.size() + got_.dropped.size() >= n; });
    outcome o = got_;
    std::sort(o.ready.begin(), o.ready.end());
    std::sort(o.dropped.begin(), o.dropped.end());
    return o;
  }

  void TearDown() override {
    waiter_.Stop();
    for (auto& [name, fd] : peers_) ::close(fd);
    for (int fd : readyFds_) ::close(fd);
  }

  using names = std::vector<std::string>;
  std::mutex mu_;
  std::condition_variable cv_;
  outcome got_;             // guarded by mu_
  std::vector<int> readyFds_;  // guarded by mu_
  std::map<std::string, int> peers_;
  startupWaiter waiter_{[this](pendingLogin&& p) {
                          std::lock_guard lk(mu_);
                          got_.ready.push_back(p.host);
                          readyFds_.push_back(p.fd);
                          cv_.notify_all();
                        },
                        [this](pendingLogin&& p) {
                          std::lock_guard lk(mu_);
                          got_.dropped.push_back(p.host);
                          cv_.notify_all();
                        }};
};

TEST_F(WaiterTest, HandsOnWholePacketsAndDropsTheGoneAndTheLate) {
  ASSERT_TRUE(waiter_.Start().ok());
  const std::string startup = packetOf(40);
  add("silent");
  add("whole");
  add("trickled");
  add("gone");
  add("late", std::chrono::milliseconds(50));
  send("whole", startup);
  send("trickled", std::string_view(startup).substr(0, 10));
  ::shutdown(peers_["gone"], SHUT_WR);
  outcome o = waitFor(3);
  EXPECT_EQ(o.ready, names{"whole"});
  EXPECT_EQ(o.dropped, (names{"gone", "late"}));
  // The rest of the trickled packet hands it on.
  send("trickled", std::string_view(startup).substr(10));
  o = waitFor(4);
  EXPECT_EQ(o.ready, (names{"trickled", "whole"}));
  EXPECT_EQ(waiter_.Waiting(), 1);
  // A dropped connection's socket was closed: its peer reads the end.
  char b;
  EXPECT_EQ(::read(peers_["late"], &b, 1), 0);
  // Refusing closes the silent one, and every connection added after it.
  waiter_.Refuse();
  add("afterwards");
  o = waitFor(6);
  EXPECT_EQ(o.dropped, (names{"afterwards", "gone", "late", "silent"}));
  EXPECT_EQ(waiter_.Waiting(), 0);
}

TEST_F(WaiterTest, StopClosesWhatWaitsAndANewConnectionIsClosedAtOnce) {
  ASSERT_TRUE(waiter_.Start().ok());
  add("a");
  add("b");
  waiter_.Stop();
  EXPECT_EQ(waitFor(2).dropped, (names{"a", "b"}));
  add("c");
  outcome o = waitFor(3);
  EXPECT_EQ(o.dropped, (names{"a", "b", "c"}));
  EXPECT_TRUE(o.ready.empty());
}

}  // namespace
}  // namespace vorn::server
