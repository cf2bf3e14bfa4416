// Tests of LISTEN/NOTIFY delivery: the lazy subscription, notifications named as the client
// wrote them with the connection's process id, UNLISTEN, refusals by the bus, the write mutex
// that keeps notifications out of replies, and the end of the subscription.
#include "server/pg_notify.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace vorn::server {
namespace {

// Keeps every write; safe to use from the forwarder and the test at once.
class recordingStream final : public Stream {
 public:
  Result<size_t> ReadSome(char*, size_t) override { return size_t(0); }
  Error WriteAll(std::string_view b) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(b);
    cv_.notify_all();
    return Error();
  }
  // Waits (up to a generous bound) until n writes arrived; returns them.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_.size() >= n; });
    return writes_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return writes_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

struct notification {
  uint32_t pid;
  std::string channel, payload;
};

notification decode(const std::string& m) {
  EXPECT_EQ(m[0], 'A');
  std::string_view b(m);
  b.remove_prefix(5);
  notification n;
  n.pid = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
          (uint32_t(uint8_t(b[2])) << 8) | uint8_t(b[3]);
  b.remove_prefix(4);
  size_t z = b.find('\0');
  n.channel = std::string(b.substr(0, z));
  b.remove_prefix(z + 1);
  n.payload = std::string(b.substr(0, b.find('\0')));
  return n;
}

TEST(PGNotifier, WithoutABus) {
  recordingStream s;
  PGBackend be(&s, defaultMaxPGMsgBytes);
  pgNotifier n(nullptr, &be, 1);
  EXPECT_EQ(n.Listen("v_data.sales", "v_data").message(), "notifications are not enabled on this node");
}

TEST(PGNotifier, DeliversListenedChannelsUnderTheClientsNames) {
  bus::Bus b;
  recordingStream s;
  PGBackend be(&s, defaultMaxPGMsgBytes);
  pgNotifier n(&b, &be, 4242);
  ASSERT_OK(n.Listen(bus::Data("sales"), "v_data"));
  ASSERT_OK(n.Listen(bus::User("sales", "jobs"), "jobs"));
  b.Publish(bus::Data("other"), "not listened");
  b.Publish(bus::Data("sales"), "{\"t\":1}");
  std::vector<std::string> w = s.waitFor(1);
  ASSERT_EQ(w.size(), 1u);
  notification got = decode(w[0]);
  EXPECT_EQ(got.pid, 4242u);
  EXPECT_EQ(got.channel, "v_data");
  EXPECT_EQ(got.payload, "{\"t\":1}");

  // After UNLISTEN of one name its events are dropped; the other channel still arrives.
  ASSERT_OK(n.Unlisten("v_data"));
  b.Publish(bus::Data("sales"), "dropped");
  b.Publish(bus::User("sales", "jobs"), "marker");
  w = s.waitFor(2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(decode(w[1]).channel, "jobs");
  EXPECT_EQ(decode(w[1]).payload, "marker");

  // UNLISTEN * leaves none; a new LISTEN works on the same subscription.
  ASSERT_OK(n.UnlistenAll());
  b.Publish(bus::User("sales", "jobs"), "dropped too");
  ASSERT_OK(n.Listen(bus::Data("sales"), "again"));
  b.Publish(bus::Data("sales"), "back");
  w = s.waitFor(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(decode(w[2]).channel, "again");
  EXPECT_EQ(decode(w[2]).payload, "back");
}

TEST(PGNotifier, NoNotificationInsideAReply) {
  bus::Bus b;
  recordingStream s;
  PGBackend be(&s, defaultMaxPGMsgBytes);
  pgNotifier n(&b, &be, 1);
  ASSERT_OK(n.Listen("u.db.c", "c"));
  {
    // The message loop holds the write mutex for a whole reply.
    std::lock_guard reply(be.WriteMu());
    b.Publish("u.db.c", "during the reply");
    (void)be.Send([](std::string& out) { AppendCommandComplete(out, "SELECT 1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)be.Send([](std::string& out) { AppendReadyForQuery(out, 'I'); });
    EXPECT_EQ(s.count(), 2u);
  }
  std::vector<std::string> w = s.waitFor(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0][0], 'C');
  EXPECT_EQ(w[1][0], 'Z');
  EXPECT_EQ(decode(w[2]).payload, "during the reply");
}

TEST(PGNotifier, BusRefusalUndoesTheMapping) {
  bus::Bus b;
  recordingStream s;
  PGBackend be(&s, defaultMaxPGMsgBytes);
  pgNotifier n(&b, &be, 1);
  for (size_t i = 0; i < bus::detail::maxNamesPerSub; i++)
    ASSERT_OK(n.Listen("u.db.c" + std::to_string(i), "c" + std::to_string(i)));
  Error err = n.Listen("u.db.over", "over");
  EXPECT_TRUE(err.Is(bus::ErrTooManyChannels)) << err.message();
  b.Publish("u.db.over", "lost");
  b.Publish("u.db.c7", "kept");
  std::vector<std::string> w = s.waitFor(1);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(decode(w[0]).channel, "c7");
}

TEST(PGNotifier, CloseEndsTheSubscription) {
  bus::Bus b;
  recordingStream s;
  PGBackend be(&s, defaultMaxPGMsgBytes);
  {
    pgNotifier n(&b, &be, 1);
    ASSERT_OK(n.Listen("u.db.c", "c"));
    b.Publish("u.db.c", "queued");
    n.close();
    b.Publish("u.db.c", "after close");
    EXPECT_FALSE(n.Listen("u.db.d", "d").ok());
  }  // waits for the forwarder
  size_t delivered = s.count();
  EXPECT_LE(delivered, 1u);  // the queued event may still go out; nothing after the close
  if (delivered == 1) {
    EXPECT_EQ(decode(s.waitFor(1)[0]).payload, "queued");
  }
}

}  // namespace
}  // namespace vorn::server
