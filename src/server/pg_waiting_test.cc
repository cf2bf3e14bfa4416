// The waiter of connections before their first start-up packet: when the bytes in a socket
// make a whole first packet, and that a connection is handed on once and only once they do,
// or closed at its deadline, when the client hangs up, or at shut-down; SSLRequests answered
// and TLS handshakes run on the waiter, stalled ones never handed on.
#include "server/pg_waiting.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/tls_testing.h"
#include "testing/testing.h"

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

  // Waits until n connections in all have been handed on or dropped, and checks which, and
  // how many still wait.
  void expectSettled(size_t n, const std::vector<std::string>& ready, const std::vector<std::string>& dropped,
                     int waiting) {
    outcome o = waitFor(n);
    EXPECT_EQ(o.ready, ready);
    EXPECT_EQ(o.dropped, dropped);
    EXPECT_EQ(waiter_.Waiting(), waiting);
  }

  // The connection handed on under name (the test waited for it).
  pendingLogin& handedOn(const std::string& name) {
    std::lock_guard lk(mu_);
    for (pendingLogin& p : readyConns_) {
      if (p.host == name) return p;
    }
    ADD_FAILURE() << name << " was not handed on";
    static pendingLogin none;
    return none;
  }

  void TearDown() override {
    waiter_.Stop();
    for (auto& [name, fd] : peers_) ::close(fd);
    for (pendingLogin& p : readyConns_) {
      p.tls.reset();
      ::close(p.fd);
    }
  }

  using names = std::vector<std::string>;
  std::mutex mu_;
  std::condition_variable cv_;
  outcome got_;                          // guarded by mu_
  std::vector<pendingLogin> readyConns_;  // guarded by mu_
  std::map<std::string, int> peers_;
  startupWaiter waiter_{[this](pendingLogin&& p) {
                          std::lock_guard lk(mu_);
                          got_.ready.push_back(p.host);
                          readyConns_.push_back(std::move(p));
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

const std::string kSSLRequest = be32(8) + be32(80877103);

// The one byte that answers an SSLRequest, read from the client's end ('\0' when none came).
char answerTo(int fd) {
  char b = 0;
  return ::read(fd, &b, 1) == 1 ? b : '\0';
}

// A waiter that answers SSLRequests with 'S' and runs the handshakes itself: connections stalled
// before, inside or after the handshake wait (or are dropped at their deadline), and one whose
// start-up packet arrived whole inside the session is handed on with the session and that
// packet read ahead; at shut-down the stalled ones are closed.
TEST_F(WaiterTest, RunsTLSHandshakesAndHandsOnOnlyWholePackets) {
  testing::TempDir dir("vorn-waiter-tls");
  const time_t now = std::time(nullptr);
  const PEMPair pair = makePair(7, now - 60, now + 3600);
  testing::WriteBytes(dir.File("cert.pem"), pair.cert);
  testing::WriteBytes(dir.File("key.pem"), pair.key);
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<TLSConfig> tls, ReloadingTLS(dir.File("cert.pem"), dir.File("key.pem")));
  ASSERT_TRUE(waiter_.Start(tls).ok());

  add("answered, then silent");
  add("answered, then late", std::chrono::milliseconds(200));
  add("inside the hello");
  add("handshaken, then silent");
  add("handshaken, then a packet");
  for (const char* name : {"answered, then silent", "answered, then late", "inside the hello",
                           "handshaken, then silent", "handshaken, then a packet"}) {
    send(name, kSSLRequest);
    EXPECT_EQ(answerTo(peers_[name]), 'S') << name;
  }
  // A record header announcing 512 bytes of a ClientHello, and nothing of them.
  send("inside the hello", std::string("\x16\x03\x01\x02\x00", 5));

  struct client {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    ~client() {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
  } silent, speaking;
  const std::string startup = packetOf(40);
  std::thread clients([&] {
    silent.ssl = SSL_new(silent.ctx);
    SSL_set_fd(silent.ssl, peers_["handshaken, then silent"]);
    speaking.ssl = SSL_new(speaking.ctx);
    SSL_set_fd(speaking.ssl, peers_["handshaken, then a packet"]);
    if (SSL_connect(silent.ssl) != 1 || SSL_connect(speaking.ssl) != 1) return;
    // The packet in two records: the waiter sees the first part alone, or both.
    SSL_write(speaking.ssl, startup.data(), 10);
    SSL_write(speaking.ssl, startup.data() + 10, int(startup.size() - 10));
  });
  expectSettled(2, {"handshaken, then a packet"}, {"answered, then late"}, 3);
  clients.join();

  pendingLogin& p = handedOn("handshaken, then a packet");
  ASSERT_NE(p.tls, nullptr);
  EXPECT_TRUE(p.sslAnswered);
  std::string got(startup.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {  // the packet was read ahead: no read waits for the client
    ASSERT_OK_AND_ASSIGN(size_t n, p.tls->ReadSome(got.data() + have, got.size() - have));
    ASSERT_GT(n, 0u);
    have += n;
  }
  EXPECT_EQ(got, startup);
  // The session goes on as an ordinary stream.
  ASSERT_OK(p.tls->WriteAll("ok"));
  char reply[2] = {};
  EXPECT_EQ(SSL_read(speaking.ssl, reply, 2), 2);
  EXPECT_EQ(std::string_view(reply, 2), "ok");

  waiter_.Stop();
  expectSettled(5, {"handshaken, then a packet"},
                {"answered, then late", "answered, then silent", "handshaken, then silent", "inside the hello"}, 0);
}

// Without TLS an SSLRequest is answered 'N' on the waiter and taken from the socket: the
// connection waits on for its start-up packet, which alone is left for its thread to read.
TEST_F(WaiterTest, AnswersNWithoutTLSAndWaitsForTheStartupPacket) {
  ASSERT_TRUE(waiter_.Start().ok());
  const std::string startup = packetOf(40);
  add("refused, then a packet");
  add("refused, then part");
  add("refused, then gone");
  for (const char* name : {"refused, then a packet", "refused, then part", "refused, then gone"}) {
    send(name, kSSLRequest);
    EXPECT_EQ(answerTo(peers_[name]), 'N') << name;
  }
  send("refused, then part", std::string_view(startup).substr(0, 12));
  ::shutdown(peers_["refused, then gone"], SHUT_WR);
  send("refused, then a packet", startup);
  expectSettled(2, {"refused, then a packet"}, {"refused, then gone"}, 1);
  pendingLogin& p = handedOn("refused, then a packet");
  EXPECT_EQ(p.tls, nullptr);
  EXPECT_TRUE(p.sslAnswered);
  std::string left(startup.size() + 1, '\0');
  EXPECT_EQ(::recv(p.fd, left.data(), left.size(), MSG_DONTWAIT), ssize_t(startup.size()));
  left.resize(startup.size());
  EXPECT_EQ(left, startup);
}

}  // namespace
}  // namespace vorn::server
