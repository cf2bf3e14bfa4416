/*
 * Drives the job registry through a real bus and a clock the tests move by hand, and checks both
 * the snapshots it returns and the JSON events it publishes. The fixture subscribes once per test;
 * a test that wants events calls listen for its database before starting a job, then drains the
 * queue with events. Since time stands still unless a test advances it, throttling and elapsed
 * times come out as exact numbers. The last two tests leave this pattern: one runs without a bus
 * on the system clock, the other races eight threads for one database.
 */
#include "jobs/jobs.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace vorn::jobs {
namespace {

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override { sub_ = bus_.Subscribe(); }
  void listen(std::string_view db) { ASSERT_OK(bus_.Listen(sub_.ID, bus::Jobs(db))); }
  // Takes what is queued and returns without waiting, so call it after the job calls whose events
  // are wanted.
  std::vector<bus::Event> events() {
    std::vector<bus::Event> out;
    bus::Event ev;
    while (sub_.Events->TryPop(ev)) out.push_back(ev);
    return out;
  }
  // Members are destroyed in reverse order, so the registry, which points at the bus and reads
  // this clock, goes before both. The clock is atomic because the racing importers advance it
  // together.
  std::atomic<int64_t> now_{1'000'000};
  bus::Bus bus_;
  bus::Subscription sub_;
  Registry reg_{&bus_, [this] { return now_.load(); }};
};

TEST_F(JobsTest, OneRunningImportPerDatabase) {
  auto first = reg_.Start("osm", "db1", "ways");
  ASSERT_OK(first);
  const std::string id = (*first)->ID();
  EXPECT_EQ(id.substr(0, 4), "imp-");
  // Four characters of prefix and 32 hex digits.
  EXPECT_EQ(id.size(), 36u);
  auto second = reg_.Start("osm", "db1", "nodes");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "jobs: an import is already running on \"db1\" (" + id + ") — cancel it or wait");
  auto other = reg_.Start("osm", "db2", "ways");  // another database runs side by side
  ASSERT_OK(other);
  (*first)->Finish(Error());
  auto third = reg_.Start("osm", "db1", "nodes");
  ASSERT_OK(third);
  EXPECT_NE((*third)->ID(), id);
  // An ended job gives up its database but can still be looked up.
  EXPECT_EQ(reg_.Get(id), *first);
  EXPECT_EQ(reg_.Get("imp-missing"), nullptr);
}

TEST_F(JobsTest, EndStates) {
  struct Case {
    const char* name;
    bool cancel;
    Error err;
    std::string state, errText;
  } cases[] = {
      {"done", false, Error(), "done", ""},
      {"failed", false, Error::New("pbf: truncated blob"), "failed", "pbf: truncated blob"},
      {"canceled with error", true, Error::New("read canceled"), "canceled", ""},
      {"canceled cleanly", true, Error(), "canceled", ""},
  };
  // All cases use the same database, so each Start also proves that the job before it let go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = reg_.Start("osm", "db", "t");
    ASSERT_OK(job);
    if (c.cancel) {
      EXPECT_OK(reg_.Cancel((*job)->ID()));
      EXPECT_OK(reg_.Cancel((*job)->ID()));  // any number of times while running
      EXPECT_TRUE((*job)->Canceled());
    }
    now_ += 500;
    (*job)->Finish(c.err);
    Snapshot s = (*job)->Snapshot();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Error, c.errText);
    EXPECT_EQ(s.FinishedMs, now_.load());
    // The clock handed in lies far past the end; a finished job must ignore it and report the 500
    // ms between start and finish.
    EXPECT_EQ(s.ElapsedMs(now_ + 99999), 500);
    // Once ended a job keeps its state and times.
    now_ += 10;
    (*job)->Finish(Error::New("late"));
    // The late call carries an error, which must not turn a done or canceled job into a failed
    // one.
    EXPECT_EQ((*job)->Snapshot().State, c.state);
    EXPECT_EQ((*job)->Snapshot().FinishedMs, s.FinishedMs);
    Error err = reg_.Cancel((*job)->ID());
    EXPECT_EQ(err.message(), "jobs: \"" + (*job)->ID() + "\" already " + c.state);
  }
  EXPECT_EQ(reg_.Cancel("imp-x").message(), "jobs: no job \"imp-x\"");
}

TEST_F(JobsTest, PayloadsLeaveOutEmptyFields) {
  listen("db1");
  auto job = reg_.Start("osm", "db1", "ways");
  ASSERT_OK(job);
  const std::string id = (*job)->ID();
  (*job)->SetTotal(4096);  // publishes nothing
  // A full interval since the first publication makes the report due; with less, it would be held
  // back and only two events would arrive.
  now_ += 1000;
  (*job)->Progress(10, 100);
  // Five milliseconds are well inside the interval, so the third event shows that the end ignores
  // the throttle. It also gives finished_ms as 1000000 + 1000 + 5.
  now_ += 5;
  (*job)->Finish(Error::New("bad <input> & \"more\""));
  std::vector<bus::Event> got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Channel, "v_jobs.db1");
  EXPECT_EQ(got[0].Payload, R"({"job":")" + id +
                                R"(","kind":"osm","db":"db1","table":"ways","state":"running","rows":0,"read_bytes":0,"started_ms":1000000})");
  EXPECT_EQ(got[1].Payload, R"({"job":")" + id +
                                R"(","kind":"osm","db":"db1","table":"ways","state":"running","rows":10,"read_bytes":100,"total_bytes":4096,"started_ms":1000000})");
  EXPECT_EQ(got[2].Payload,
            R"({"job":")" + id +
                R"(","kind":"osm","db":"db1","table":"ways","state":"failed","rows":10,"read_bytes":100,"total_bytes":4096,"started_ms":1000000,"finished_ms":1001005,"error":"bad \u003cinput\u003e \u0026 \"more\""})");
  EXPECT_EQ(nlohmann::json::parse(got[2].Payload)["error"], "bad <input> & \"more\"");
}

TEST_F(JobsTest, ProgressIsPublishedAtMostOncePerSecond) {
  listen("db");
  auto job = reg_.Start("osm", "db", "t");  // published at 1000000
  ASSERT_OK(job);
  std::vector<int64_t> rowsSeen;
  for (int i = 1; i <= 25; i++) {  // a report every 100 ms
    now_ += 100;
    (*job)->Progress(1, 10);
  }
  (*job)->Finish(Error());  // at once, 500 ms after the last progress publication
  for (const bus::Event& ev : events()) {
    rowsSeen.push_back(nlohmann::json::parse(ev.Payload)["rows"].get<int64_t>());
  }
  // 0 comes from Start, 10 and 20 from the reports at 1001000 and 1002000, and 25 from Finish at
  // 1002500, which carries the five reports held back since.
  EXPECT_EQ(rowsSeen, (std::vector<int64_t>{0, 10, 20, 25}));
}

TEST_F(JobsTest, ListNewestFirst) {
  std::vector<std::string> ids;
  for (const char* db : {"a", "b", "a"}) {
    auto job = reg_.Start("osm", db, "t");
    ASSERT_OK(job);
    ids.push_back((*job)->ID());
    (*job)->Finish(Error());
    // Distinct start times let the order rest on StartedMs alone, without the tie-break on ids.
    now_ += 10;
  }
  auto idsOf = [](const std::vector<Snapshot>& list) {
    std::vector<std::string> out;
    for (const Snapshot& s : list) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(idsOf(reg_.List("")), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(idsOf(reg_.List("a")), (std::vector<std::string>{ids[2], ids[0]}));
  EXPECT_TRUE(reg_.List("zzz").empty());
  EXPECT_EQ(reg_.List("b")[0].State, "done");
}

TEST(JobsNoBusTest, WorksWithoutABus) {
  // With no clock given the registry falls back to the system clock.
  Registry reg(nullptr);
  auto job = reg.Start("osm", "db", "t");
  ASSERT_OK(job);
  (*job)->Progress(5, 50);
  Snapshot s = (*job)->Snapshot();
  EXPECT_EQ(s.Rows, 5);
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.FinishedMs, 0);
  // The bound tells milliseconds from seconds, which would be a thousand times smaller.
  EXPECT_GT(s.StartedMs, 1'600'000'000'000);
  (*job)->Finish(Error());
  EXPECT_EQ(reg.List("")[0].State, "done");
}

// Many importers race for one database: never two running at once, and the events of each
// job end with its final snapshot.
TEST_F(JobsTest, ConcurrentStartsOnOneDatabase) {
  listen("db");
  std::atomic<int> running{0}, started{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto job = reg_.Start("osm", "db", "t");
        if (!job.has_value()) {
          (void)reg_.List("db");
          continue;
        }
        // fetch_add returns the count before this job, so anything but 0 means that two imports
        // overlap.
        EXPECT_EQ(running.fetch_add(1), 0);
        started.fetch_add(1);
        // Moves the shared clock a full interval on, so the report below isn't throttled and a
        // "running" event precedes the end.
        now_ += 1000;
        (*job)->Progress(1, 1);
        (void)reg_.Cancel((*job)->ID());
        // The count must drop before Finish: Finish frees the database, and another thread could
        // start and raise the count before a later decrement.
        running.fetch_sub(1);
        (*job)->Finish(Error());
      }
    });
  }
  std::map<std::string, std::string> lastState;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    bus::Event ev;
    // done is read first and set only after all importers have joined, so once it is true the
    // queue can no longer grow and an empty one means that every event was read.
    while (!done.load() || sub_.Events->Size() > 0) {
      if (!sub_.Events->PopFor(ev, std::chrono::milliseconds(5))) continue;
      auto doc = nlohmann::json::parse(ev.Payload);
      std::string& last = lastState[doc["job"].get<std::string>()];
      // Empty means the job's first event. After a final state, further events for that job would
      // fail here.
      EXPECT_TRUE(last.empty() || last == "running") << last;  // nothing after the end
      last = doc["state"].get<std::string>();
    }
  });
  for (auto& t : ts) t.join();
  done.store(true);
  reader.join();
  // Each successful Start leaves one listed job, since ended jobs are kept.
  EXPECT_EQ(reg_.List("").size(), size_t(started.load()));
  // Each importer cancels before it finishes, so the flag wins although Finish gets no error.
  for (const Snapshot& s : reg_.List("")) EXPECT_EQ(s.State, "canceled");
}

}  // namespace
}  // namespace vorn::jobs
