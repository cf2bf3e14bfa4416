#include "bus/bus.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace vorn::bus {
namespace {

std::vector<Event> drain(Queue& q) {
  std::vector<Event> out;
  Event ev;
  while (q.TryPop(ev)) out.push_back(ev);
  return out;
}

TEST(BusTest, SequenceNumbersPerChannelRestartAfterEviction) {
  Bus b(2);
  Subscription s = b.Subscribe();
  ASSERT_OK(b.Listen(s.ID, "a"));
  b.Publish("a", "x");
  b.Publish("a", "y");
  b.Publish("b", "nobody");
  auto got = drain(*s.Events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Channel, "a");
  EXPECT_EQ(got[0].Seq, 0u);
  EXPECT_EQ(got[0].Payload, "x");
  EXPECT_EQ(got[1].Seq, 1u);
  EXPECT_GT(got[0].TS, 1'600'000'000'000);

  // "a" loses its listener, then two new channels push it out of the full bus.
  b.Unlisten(s.ID, "a");
  EXPECT_EQ(b.ChannelCount(), 2u);
  b.Publish("c", "");  // evicts "a" (published before "b")
  b.Publish("d", "");  // evicts "b"
  EXPECT_EQ(b.ChannelCount(), 2u);
  ASSERT_OK(b.Listen(s.ID, "a"));  // evicts "c"
  b.Publish("a", "again");
  got = drain(*s.Events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Seq, 0u);
}

TEST(BusTest, FullQueueDropsOnlyForThatSubscriber) {
  Bus b;
  Subscription stalled = b.Subscribe();
  Subscription reader = b.Subscribe();
  ASSERT_OK(b.Listen(stalled.ID, "ch"));
  ASSERT_OK(b.Listen(reader.ID, "ch"));
  std::vector<Event> readerGot;
  for (int i = 0; i < 1000; i++) {
    b.Publish("ch", std::to_string(i));  // must return although one queue stays full
    if (i % 100 == 99) {
      for (auto& ev : drain(*reader.Events)) readerGot.push_back(std::move(ev));
    }
  }
  auto stalledGot = drain(*stalled.Events);
  ASSERT_EQ(stalledGot.size(), 256u);
  for (size_t i = 0; i < stalledGot.size(); i++) EXPECT_EQ(stalledGot[i].Seq, i);
  ASSERT_EQ(readerGot.size(), 1000u);
  for (size_t i = 0; i < readerGot.size(); i++) EXPECT_EQ(readerGot[i].Payload, std::to_string(i));
  // Room again: the stalled subscriber gets the next event.
  b.Publish("ch", "late");
  auto late = drain(*stalled.Events);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Seq, 1000u);
}

// A stalled subscriber holds at most the byte bound of text: large events are missed once it
// is reached (not only after 256 of them), a single event larger than the bound still reaches
// an empty queue, and reading frees the room again.
TEST(BusTest, QueueIsBoundedInBytes) {
  Bus b;
  Subscription stalled = b.Subscribe();
  ASSERT_OK(b.Listen(stalled.ID, "ch"));
  const std::string big(100 * 1024, 'p');
  for (int i = 0; i < 50; i++) b.Publish("ch", big);
  const size_t fit = detail::queueBytes / (big.size() + 2);
  EXPECT_EQ(stalled.Events->Size(), fit);
  auto got = drain(*stalled.Events);
  ASSERT_EQ(got.size(), fit);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].Seq, i);
  b.Publish("ch", std::string(detail::queueBytes + 1, 'h'));
  EXPECT_EQ(stalled.Events->Size(), 1u);
  b.Publish("ch", "small");  // the queue is over its bound: missed
  EXPECT_EQ(stalled.Events->Size(), 1u);
  drain(*stalled.Events);
  b.Publish("ch", "small");
  auto after = drain(*stalled.Events);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Payload, "small");
}

TEST(BusTest, PublishWithoutListenersCreatesChannelAndLosesEvent) {
  Bus b;
  b.Publish("quiet", "lost");
  EXPECT_EQ(b.ChannelCount(), 1u);
  Subscription s = b.Subscribe();
  ASSERT_OK(b.Listen(s.ID, "quiet"));
  Event ev;
  EXPECT_FALSE(s.Events->TryPop(ev));
  b.Publish("quiet", "kept");
  ASSERT_TRUE(s.Events->TryPop(ev));
  EXPECT_EQ(ev.Seq, 1u);  // the lost event still took number 0
}

TEST(BusTest, FullBusOfListenedChannels) {
  Bus b;  // the node's limit
  Subscription s[8];
  for (auto& sub : s) sub = b.Subscribe();
  for (size_t i = 0; i < detail::defaultMaxChannels; i++) {
    ASSERT_OK(b.Listen(s[i % 8].ID, "c" + std::to_string(i))) << i;
  }
  EXPECT_EQ(b.ChannelCount(), 8192u);
  b.Publish("new", "x");
  EXPECT_EQ(b.ChannelCount(), 8193u);  // publishing may take the bus above its limit
  // "new" has no listener: a Listen on a further name evicts it.
  Subscription extra = b.Subscribe();
  EXPECT_OK(b.Listen(extra.ID, "newer"));
  EXPECT_EQ(b.ChannelCount(), 8193u);
  Error err = b.Listen(extra.ID, "newest");
  EXPECT_TRUE(err.Is(ErrTooManyChannels));
  EXPECT_EQ(err.message(), "bus: too many LISTEN channels for this connection");
  // Existing channels can still be listened to.
  EXPECT_OK(b.Listen(extra.ID, "c0"));
}

TEST(BusTest, EvictionPicksOldestPublicationAmongUnlistened) {
  struct Case {
    const char* name;
    std::vector<std::string> publishOrder;  // publications after the first round
    bool neverPublishedExtra;                // one more listener-less channel never published
    std::string victim;
  };
  std::vector<Case> cases = {
      {"oldest publication", {"p2", "p0", "p1"}, false, "p2"},
      {"republished moves to the back", {"p1", "p2", "p0", "p2"}, false, "p1"},
      {"never published goes first", {"p0", "p1", "p2"}, true, "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t limit = c.neverPublishedExtra ? 5 : 4;
    Bus b(limit);
    Subscription s = b.Subscribe();
    ASSERT_OK(b.Listen(s.ID, "listened"));
    for (const char* n : {"p0", "p1", "p2"}) b.Publish(n, "");
    if (c.neverPublishedExtra) {
      // Created by a Listen, then left: it has no publication at all.
      ASSERT_OK(b.Listen(s.ID, "idle"));
      b.Unlisten(s.ID, "idle");
    }
    b.Publish("listened", "");  // the oldest publication of all, but listened to: it stays
    for (const std::string& n : c.publishOrder) b.Publish(n, "");
    ASSERT_EQ(b.ChannelCount(), limit);
    b.Publish("fresh", "");
    EXPECT_EQ(b.ChannelCount(), limit);
    // The victim's numbering restarted; every other channel kept its count.
    Subscription probe = b.Subscribe();
    ASSERT_OK(b.Listen(probe.ID, c.victim));  // evicts another one to make room
    b.Publish(c.victim, "");
    Event ev;
    ASSERT_TRUE(probe.Events->TryPop(ev));
    EXPECT_EQ(ev.Seq, 0u);
    ASSERT_OK(b.Listen(probe.ID, "listened"));
    b.Publish("listened", "");
    ASSERT_TRUE(probe.Events->TryPop(ev));
    EXPECT_EQ(ev.Seq, 1u);
  }
}

TEST(BusTest, NamesPerSubscriberLimit) {
  Bus b;
  Subscription s = b.Subscribe();
  for (size_t i = 0; i < detail::maxNamesPerSub; i++) {
    ASSERT_OK(b.Listen(s.ID, "n" + std::to_string(i)));
  }
  EXPECT_TRUE(b.Listen(s.ID, "one-more").Is(ErrTooManyChannels));
  EXPECT_OK(b.Listen(s.ID, "n7"));  // already listened: no change, success
  b.Unlisten(s.ID, "n7");
  EXPECT_OK(b.Listen(s.ID, "one-more"));
  // The limit is per subscriber.
  Subscription other = b.Subscribe();
  EXPECT_OK(b.Listen(other.ID, "elsewhere"));
}

TEST(BusTest, UnknownAndRemovedSubscribers) {
  Bus b;
  EXPECT_OK(b.Listen(42, "x"));  // never handed out
  EXPECT_EQ(b.ChannelCount(), 0u);
  b.Unlisten(42, "x");
  b.Unsubscribe(42);

  Subscription s = b.Subscribe();
  EXPECT_EQ(s.ID, 1u);
  ASSERT_OK(b.Listen(s.ID, "x"));
  b.Publish("x", "before");
  b.Unsubscribe(s.ID);
  // Queued events are still read, then the end of the queue.
  Event ev;
  ASSERT_TRUE(s.Events->Pop(ev));
  EXPECT_EQ(ev.Payload, "before");
  EXPECT_FALSE(s.Events->Pop(ev));
  EXPECT_TRUE(s.Events->Done());
  EXPECT_OK(b.Listen(s.ID, "y"));
  b.Unlisten(s.ID, "x");
  b.Unsubscribe(s.ID);
  b.Publish("x", "after");
  EXPECT_FALSE(s.Events->TryPop(ev));
  EXPECT_EQ(b.ChannelCount(), 1u);  // "y" was never created
  EXPECT_EQ(b.Subscribe().ID, 2u);
}

TEST(BusTest, UnlistenStopsDeliveryOfThatChannelOnly) {
  Bus b;
  Subscription s = b.Subscribe();
  ASSERT_OK(b.Listen(s.ID, "a"));
  ASSERT_OK(b.Listen(s.ID, "b"));
  b.Unlisten(s.ID, "a");
  b.Unlisten(s.ID, "never");
  b.Publish("a", "1");
  b.Publish("b", "2");
  auto got = drain(*s.Events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Channel, "b");
}

// Listened answers false only while nobody listens to the name: it follows Listen, a repeated
// Listen, Unlisten of that name and of another, and Unsubscribe, for two subscribers.
TEST(BusTest, ListenedFollowsListeners) {
  Bus b;
  Subscription s1 = b.Subscribe(), s2 = b.Subscribe();
  EXPECT_FALSE(b.Listened("v_sessions"));
  ASSERT_OK(b.Listen(s1.ID, "v_sessions"));
  ASSERT_OK(b.Listen(s1.ID, "v_sessions"));  // listening again adds nothing
  ASSERT_OK(b.Listen(s2.ID, "v_sessions"));
  ASSERT_OK(b.Listen(s2.ID, "v_logs"));
  EXPECT_TRUE(b.Listened("v_sessions"));
  b.Unlisten(s1.ID, "v_sessions");
  b.Unlisten(s1.ID, "v_sessions");  // not listened any more: changes nothing
  b.Unlisten(s1.ID, "v_logs");      // never listened by s1
  EXPECT_TRUE(b.Listened("v_sessions"));
  EXPECT_TRUE(b.Listened("v_logs"));
  b.Unsubscribe(s2.ID);
  EXPECT_FALSE(b.Listened("v_sessions"));
  EXPECT_FALSE(b.Listened("v_logs"));
  b.Unsubscribe(s2.ID);  // gone already
  EXPECT_FALSE(b.Listened("v_sessions"));
  ASSERT_OK(b.Listen(s1.ID, "v_logs"));
  EXPECT_TRUE(b.Listened("v_logs"));
}

TEST(BusTest, BlockingReadsWakeAndEnd) {
  Bus b;
  Subscription s = b.Subscribe();
  ASSERT_OK(b.Listen(s.ID, "a"));
  std::atomic<int> got{0};
  std::thread reader([&] {
    Event ev;
    while (s.Events->Pop(ev)) got.fetch_add(1);
  });
  for (int i = 0; i < 100; i++) b.Publish("a", "x");
  while (s.Events->Size() > 0) std::this_thread::yield();
  b.Unsubscribe(s.ID);  // ends the reader's loop
  reader.join();
  EXPECT_EQ(got.load(), 100);

  Subscription t = b.Subscribe();
  Event ev;
  EXPECT_FALSE(t.Events->PopFor(ev, std::chrono::milliseconds(1)));  // nothing came
  EXPECT_FALSE(t.Events->Done());
  std::jthread stopped([&](std::stop_token st) {
    Event e;
    EXPECT_FALSE(t.Events->Pop(e, st));
  });
  stopped.request_stop();
  stopped.join();
}

// Publishers, readers and subscription churn at once; each reader sees every channel's
// numbers in increasing order.
TEST(BusTest, ConcurrentPublishersAndSubscribers) {
  Bus b(64);
  constexpr int kPublishers = 4, kReaders = 4, kEvents = 5000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::atomic<int64_t> received{0};
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      Subscription s = b.Subscribe();
      for (int p = 0; p < kPublishers; p++) ASSERT_OK(b.Listen(s.ID, "p" + std::to_string(p)));
      std::map<std::string, int64_t> last;
      Event ev;
      while (!done.load()) {
        if (!s.Events->PopFor(ev, std::chrono::milliseconds(5))) continue;
        auto [it, fresh] = last.try_emplace(ev.Channel, -1);
        EXPECT_GT(int64_t(ev.Seq), it->second);
        it->second = int64_t(ev.Seq);
        received.fetch_add(1);
        if (r == 0 && ev.Seq % 500 == 0) {
          b.Unlisten(s.ID, "p1");
          EXPECT_OK(b.Listen(s.ID, "p1"));
        }
      }
      b.Unsubscribe(s.ID);
    });
  }
  threads.emplace_back([&] {  // churn: short-lived subscribers and throwaway channels
    while (!done.load()) {
      Subscription s = b.Subscribe();
      (void)b.Listen(s.ID, "p0");
      (void)b.Listen(s.ID, "tmp" + std::to_string(s.ID % 100));
      b.Publish("tmp" + std::to_string(s.ID % 100), "t");
      Event ev;
      s.Events->TryPop(ev);
      b.Unsubscribe(s.ID);
    }
  });
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; p++) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kEvents; i++) b.Publish("p" + std::to_string(p), "payload");
    });
  }
  for (auto& t : pubs) t.join();
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(received.load(), 0);
  EXPECT_LE(received.load(), int64_t(kPublishers) * kEvents * kReaders);
}

TEST(BusTest, ChannelNames) {
  EXPECT_EQ(Data("db1"), "v_data.db1");
  EXPECT_EQ(DDL("db1"), "v_ddl.db1");
  EXPECT_EQ(Jobs("db1"), "v_jobs.db1");
  EXPECT_EQ(User("db1", "chat"), "u.db1.chat");
}

}  // namespace
}  // namespace vorn::bus
