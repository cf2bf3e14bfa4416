/*
 * Drives a session registry through connects, statements and disconnects, and checks its two
 * outputs: the JSON events on the "v_sessions" channel and the rows that List and Deregister
 * return. The fixture starts listening in SetUp, before a test registers anything, and published()
 * empties that one queue, so a test drains earlier events before it checks new ones. Two tests
 * build their own registry, one without a bus and one whose listener arrives late. The last two
 * tests run registry calls from several threads and check the totals after the joins.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

#include "obs/obs.h"
#include "testing/testing.h"

namespace vorn::obs {
namespace {

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = bus_.Subscribe();
    ASSERT_OK(bus_.Listen(sub_.ID, "v_sessions"));
  }
  // Pops until the queue is empty, so a second call returns only what was published since the
  // first.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    bus::Event ev;
    while (sub_.Events->TryPop(ev)) {
      EXPECT_EQ(ev.Channel, "v_sessions");
      EXPECT_TRUE(nlohmann::json::accept(ev.Payload)) << ev.Payload;
      out.push_back(ev.Payload);
    }
    return out;
  }
  bus::Bus bus_;
  bus::Subscription sub_;
  // Declared after bus_, because it keeps a pointer to the bus and so has to be destroyed before
  // it.
  Sessions reg_{&bus_};
};

TEST_F(SessionsTest, LifecyclePayloads) {
  uint64_t id = reg_.Register("pg", "alice", "db1", "127.0.0.1:5000");
  EXPECT_EQ(id, 1u);
  reg_.Bump(id, "SELECT 1");
  reg_.Time(id, 1.25);
  std::vector<Conn> list = reg_.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Protocol, "pg");
  EXPECT_EQ(list[0].User, "alice");
  EXPECT_EQ(list[0].DB, "db1");
  EXPECT_EQ(list[0].Addr, "127.0.0.1:5000");
  EXPECT_GT(list[0].Since, 0);
  EXPECT_EQ(list[0].Queries, 1u);
  EXPECT_EQ(list[0].LastQuery, "SELECT 1");
  EXPECT_EQ(list[0].LastMs, 1.25);
  std::optional<Conn> gone = reg_.Deregister(id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->ID, 1u);
  EXPECT_EQ(gone->Queries, 1u);
  // Whole strings are compared, which fixes the field order too. Time publishes nothing, so the
  // four calls above that change the session leave three events.
  EXPECT_EQ(published(),
            (std::vector<std::string>{
                R"({"event":"connect","id":1,"protocol":"pg","user":"alice","db":"db1","addr":"127.0.0.1:5000"})",
                R"({"event":"statement","id":1,"user":"alice","query":"SELECT 1"})",
                R"({"event":"disconnect","id":1,"protocol":"pg","user":"alice","db":"db1"})",
            }));
  EXPECT_TRUE(reg_.List().empty());
  EXPECT_EQ(reg_.Register("ilp", "", "metrics", "10.0.0.2:1"), 2u);  // ids are not reused
}

TEST_F(SessionsTest, PublishedStatementIsShortened) {
  const std::string e = "\xc3\xa9";  // é, two bytes
  struct Case {
    const char* name;
    std::string query;
    std::string shown;  // as it appears inside the JSON payload
  } cases[] = {
      {"120 bytes unchanged", std::string(120, 'a'), std::string(120, 'a')},
      {"121 bytes cut", std::string(121, 'b'), std::string(117, 'b') + "..."},
      {"cut inside a character", std::string(116, 'c') + e + "tail",
       std::string(116, 'c') + "\\ufffd..."},
      {"quotes and controls", "SELECT '\"x\"'\n\x01", "SELECT '\\\"x\\\"'\\n\\u0001"},
  };
  // Publishes a connect event, drained on the next line so that each pass of the loop finds
  // exactly one event.
  uint64_t id = reg_.Register("pg", "u", "d", "a");
  (void)published();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.Bump(id, c.query);
    std::vector<std::string> got = published();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"({"event":"statement","id":1,"user":"u","query":")" + c.shown + "\"}");
    EXPECT_EQ(reg_.List()[0].LastQuery, c.query);  // the full text
  }
  EXPECT_EQ(reg_.List()[0].Queries, std::size(cases));
}

// The fixture is listening here, so the empty queue shows that no event was made for an unknown
// id, not merely that nobody heard it.
TEST_F(SessionsTest, UnknownIdsChangeNothing) {
  reg_.Bump(7, "SELECT 1");
  reg_.Time(7, 3);
  EXPECT_FALSE(reg_.Deregister(7).has_value());
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(reg_.List().empty());
}

TEST_F(SessionsTest, ListInIdOrder) {
  for (int i = 0; i < 6; i++) reg_.Register("pg", "u" + std::to_string(i), "d", "a");
  ASSERT_TRUE(reg_.Deregister(4).has_value());
  ASSERT_TRUE(reg_.Deregister(1).has_value());
  reg_.Register("pg", "late", "d", "a");
  std::vector<uint64_t> ids;
  for (const Conn& c : reg_.List()) ids.push_back(c.ID);
  // Ids 1 to 6 were given out and 4 and 1 removed. The late connection gets 7 rather than a freed
  // id, so it sorts last.
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 5, 6, 7}));
}

TEST(SessionsNoBusTest, WorksWithoutABus) {
  Sessions reg;
  uint64_t id = reg.Register("pg", "u", "d", "a");
  // 500 bytes pass the 120-byte limit of the event text, but that limit does not touch LastQuery.
  reg.Bump(id, std::string(500, 'x'));
  EXPECT_EQ(reg.List()[0].LastQuery.size(), 500u);
  // A statement of exactly the limit is kept whole, without an ellipsis.
  reg.Bump(id, std::string(detail::kMaxLastQuery, 'y'));
  EXPECT_EQ(reg.List()[0].LastQuery, std::string(detail::kMaxLastQuery, 'y'));
  // A longer statement keeps its start only, cut at a character boundary.
  std::string huge = std::string(detail::kMaxLastQuery - 4, 'z') + "\xc3\xa9" + std::string(64 << 20, 'z');
  // The cut starts at kMaxLastQuery - 3, leaving room for the three-byte ellipsis. That index is
  // the second byte of the accented character, so the cut steps back one and drops the character
  // whole.
  reg.Bump(id, huge);
  EXPECT_EQ(reg.List()[0].LastQuery, std::string(detail::kMaxLastQuery - 4, 'z') + "\u2026");
  EXPECT_TRUE(reg.Deregister(id).has_value());
}

// A statement is counted and kept whether or not anyone listens; its event is published
// only while someone listens to "v_sessions". Connect and disconnect events always are.
TEST(SessionsListenTest, StatementEventsOnlyWhileListened) {
  bus::Bus b;
  Sessions reg(&b);
  bus::Subscription other = b.Subscribe();
  ASSERT_OK(b.Listen(other.ID, "v_logs"));  // listens, but to another channel
  uint64_t id = reg.Register("pg", "u", "d", "a");
  Sessions::Tracker t = reg.Track(id);
  ASSERT_TRUE(t);
  // Bump counts this statement, then returns before building a payload because the channel has no
  // listener yet.
  t.Bump("SELECT unheard");
  t.Time(2.5);
  bus::Subscription sub = b.Subscribe();
  ASSERT_OK(b.Listen(sub.ID, "v_sessions"));
  t.Bump("SELECT heard");
  EXPECT_TRUE(reg.Deregister(id).has_value());
  std::vector<std::string> got;
  bus::Event ev;
  while (sub.Events->TryPop(ev)) got.push_back(ev.Payload);
  // The connect event is absent as well: it was published at registration, before this
  // subscription existed.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"event":"statement","id":1,"user":"u","query":"SELECT heard"})",
                     R"({"event":"disconnect","id":1,"protocol":"pg","user":"u","db":"d"})",
                 }));
  EXPECT_FALSE(other.Events->TryPop(ev));
}

// A tracker kept past its connection's end counts nothing and publishes nothing; the counts
// its connection left are what Deregister answers.
TEST_F(SessionsTest, TrackerOutlivingItsConnection) {
  uint64_t id = reg_.Register("pg", "u", "d", "a");
  Sessions::Tracker t = reg_.Track(id);
  t.Bump("SELECT 1");
  t.Time(4);
  std::optional<Conn> gone = reg_.Deregister(id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->Queries, 1u);
  EXPECT_EQ(gone->LastQuery, "SELECT 1");
  EXPECT_EQ(gone->LastMs, 4);
  (void)published();
  // The tracker shares ownership of the session record, so the record is still there after
  // Deregister erased it from the map. Its gone flag makes both calls return without effect.
  t.Bump("SELECT 2");
  t.Time(5);
  EXPECT_TRUE(published().empty());
  EXPECT_FALSE(reg_.Track(id));
  EXPECT_TRUE(reg_.List().empty());
}

// Connections count their statements through their trackers while others list, register
// and leave: every count is seen, and a listing never shows a half-written statement.
TEST_F(SessionsTest, TrackersBesideListings) {
  constexpr int kConns = 6, kPer = 400;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kConns; i++) ids.push_back(reg_.Register("pg", "u", "d", "a"));
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done.load()) {
      for (const Conn& c : reg_.List()) {
        // A connection listed before its first Bump still has an empty text.
        if (!c.LastQuery.empty()) {
          EXPECT_EQ(c.LastQuery.rfind("SELECT ", 0), 0u) << c.LastQuery;
        }
      }
      // Adds and removes map entries while the trackers work, so listings also meet a changing
      // map.
      uint64_t passer = reg_.Register("ilp", "", "d", "b");
      EXPECT_TRUE(reg_.Deregister(passer).has_value());
      (void)published();
    }
  });
  std::vector<std::thread> ts;
  for (uint64_t id : ids) {
    // id is captured by value, since the loop variable ends with its iteration while the thread
    // runs on.
    ts.emplace_back([&, id] {
      Sessions::Tracker t = reg_.Track(id);
      for (int i = 0; i < kPer; i++) {
        t.Bump("SELECT " + std::to_string(i));
        t.Time(double(i));
      }
    });
  }
  // The writers are joined before done is set, so the lister keeps running until the last
  // statement is counted.
  for (auto& t : ts) t.join();
  done = true;
  lister.join();
  std::vector<Conn> list = reg_.List();
  ASSERT_EQ(list.size(), size_t(kConns));
  for (const Conn& c : list) {
    // One thread serves each id, so no update competes with another: 400 statements, the last
    // being "SELECT 399" with time 399.
    EXPECT_EQ(c.Queries, uint64_t(kPer));
    EXPECT_EQ(c.LastQuery, "SELECT " + std::to_string(kPer - 1));
    EXPECT_EQ(c.LastMs, double(kPer - 1));
  }
}

TEST_F(SessionsTest, ConcurrentConnections) {
  constexpr int kThreads = 8, kPer = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPer; i++) {
        uint64_t id = reg_.Register("pg", "u", "d", "a");
        reg_.Bump(id, "SELECT 1");
        reg_.Time(id, 0.5);
        (void)reg_.List();
        EXPECT_TRUE(reg_.Deregister(id).has_value());
      }
    });
  }
  std::thread reader([&] { (void)published(); });
  for (auto& t : ts) t.join();
  reader.join();
  EXPECT_TRUE(reg_.List().empty());
  // 8 threads times 200 registrations use up ids 1 to 1600, so the next is 1601. A lost or doubled
  // increment would change it.
  EXPECT_EQ(reg_.Register("pg", "u", "d", "a"), uint64_t(kThreads * kPer + 1));
}

}  // namespace
}  // namespace vorn::obs
