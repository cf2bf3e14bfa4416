/*
 * Exercises the operations log end to end: its in-memory ring, the lines and rotation of node.log,
 * the published "v_logs" events and the capture hook. File tests seed node.log with a chosen
 * number of bytes before ToFile, because the log takes its starting size from the open file; one
 * short entry can then land exactly on or just past the limit. Bus tests subscribe and listen
 * before they log, then drain the queue with TryPop. Capture tests put the Log in an inner scope,
 * since its destructor drains the queue and joins the worker, after which the collected results
 * can be compared without racing it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "obs/obs.h"
#include "testing/testing.h"

namespace vorn::obs {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  std::string read(const std::string& p) { return vorn::testing::ReadBytes(p); }
  // Must stay declared before dir_ and path_: members are initialised in declaration order and
  // both are derived from it.
  vorn::testing::TempDir tmp_{"obs_log_test"};
  fs::path dir_ = tmp_.path();
  std::string path_ = tmp_.File("node.log");
};

TEST(LogTest, RingKeepsTheNewestEntries) {
  Log log(1000);
  // Writes 1001 entries into 1000 slots, so entry 0 is evicted and the ring holds Seq 1 to 1000;
  // the last five are then 996 to 1000.
  for (int i = 0; i <= 1000; i++) log.Info("entry {}", i);
  std::vector<Entry> all = log.Tail(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().Seq, 1u);
  EXPECT_EQ(all.front().Msg, "entry 1");
  EXPECT_EQ(all.back().Seq, 1000u);
  EXPECT_EQ(log.Tail(-3).size(), 1000u);
  EXPECT_EQ(log.Tail(5000).size(), 1000u);
  std::vector<Entry> last = log.Tail(5);
  ASSERT_EQ(last.size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(last[size_t(i)].Seq, uint64_t(996 + i));
  EXPECT_EQ(last[4].Level, "INFO");

  Log tiny(0);  // capacity is at least 1
  tiny.Warn("a");
  tiny.Error("b");
  ASSERT_EQ(tiny.Tail(0).size(), 1u);
  EXPECT_EQ(tiny.Tail(0)[0].Msg, "b");
  EXPECT_EQ(tiny.Tail(0)[0].Level, "ERROR");
}

// The -1 case covers times before 1970: division truncates toward zero, giving 0 seconds and -1
// ms, which is normalised to -1 seconds and 999 ms.
TEST(LogTest, TimeText) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1766131445123, "2025-12-19T08:04:05.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::LogTime(c.ms), c.want) << c.ms;
}

TEST_F(LogFileTest, LineFormatAndMode) {
  Log log(10);
  ASSERT_OK(log.ToFile(path_));
  log.Info("node started (root {})", "/r");
  log.Debug("engine db1: fold");
  log.Warn("two\nlines");
  log.Error("bad");
  std::vector<Entry> entries = log.Tail(0);
  std::string got = read(path_);
  std::istringstream lines(got);
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*))");
  // Four entries give five physical lines, because the newline inside the WARN message is written
  // as it is.
  const char* rest[] = {"INFO  node started (root /r)", "DEBUG engine db1: fold", "WARN  two",
                        "lines", "ERROR bad"};
  std::string l;
  size_t i = 0, entry = 0;
  while (std::getline(lines, l)) {
    ASSERT_LT(i, std::size(rest));
    if (std::string(rest[i]) == "lines") {
      EXPECT_EQ(l, "lines");  // the message's own newline, unchanged
    } else {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      // The time text is 24 characters long. The entry index advances only here, as a continuation
      // line has no time and no entry of its own.
      EXPECT_EQ(l.substr(0, 24), detail::LogTime(entries[entry++].TS));
      EXPECT_EQ(m[1].str(), rest[i]);
    }
    i++;
  }
  EXPECT_EQ(i, std::size(rest));
  EXPECT_EQ(got.back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  vorn::testing::WriteBytes(path_, "old line\n");
  Log log(10);
  ASSERT_OK(log.ToFile(path_));
  log.Info("new");
  std::string got = read(path_);
  EXPECT_EQ(got.substr(0, 9), "old line\n");
  EXPECT_NE(got.find("INFO  new\n"), std::string::npos);

  // The open fails before the log touches its current descriptor, path or size, so the earlier
  // file is still the one written to.
  EXPECT_FALSE(log.ToFile((dir_ / "missing" / "node.log").string()).ok());
  log.Info("still here");  // the previous file stays in use
  EXPECT_NE(read(path_).find("still here"), std::string::npos);
}

TEST_F(LogFileTest, RotationMovesTheFullFileAside) {
  // Start 20 bytes short of the limit: the next entry crosses it.
  const int64_t start = detail::maxFileBytes - 20;
  vorn::testing::WriteBytes(path_, std::string(size_t(start), 'x'));
  vorn::testing::WriteBytes(path_ + ".1", "older copy");
  Log log(10);
  ASSERT_OK(log.ToFile(path_));
  // Size goes from 8388588 to 8388625, past 8388608. The check follows the write, so this line
  // ends the old file and "next" begins the new one.
  log.Info("short");  // 24 + 1 + 5 + 1 + 5 + 1 = 37 bytes: crosses the limit
  log.Info("next");
  std::string rotated = read(path_ + ".1");
  ASSERT_EQ(int64_t(rotated.size()), start + 37);
  EXPECT_EQ(rotated.substr(rotated.size() - 12), "INFO  short\n");
  std::string fresh = read(path_);
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh.substr(24), " INFO  next\n");
  EXPECT_EQ(read(path_ + ".2"), "older copy");  // the older copy moved up, not replaced
}

// Rotations keep node.log.1 (newest) to node.log.5; the sixth drops only the oldest copy.
TEST_F(LogFileTest, RotationKeepsSeveralFiles) {
  // All five numbered places are filled, so the rotation has to drop one. Renames run from the
  // highest number down: .4 replaces .5 first, and .1 is free before node.log takes its name.
  for (int i = 1; i <= detail::kKeptFiles; i++)
    vorn::testing::WriteBytes(fmt::format("{}.{}", path_, i), fmt::format("copy {}", i));
  vorn::testing::WriteBytes(path_, std::string(size_t(detail::maxFileBytes), 'x'));
  Log log(10);
  ASSERT_OK(log.ToFile(path_));
  log.Info("rotates");
  // The line is 24 + 1 + 5 + 1 + 7 + 1 = 39 bytes, added to a file already at the limit.
  EXPECT_EQ(read(path_ + ".1").size(), size_t(detail::maxFileBytes) + 39);
  for (int i = 2; i <= detail::kKeptFiles; i++)
    EXPECT_EQ(read(fmt::format("{}.{}", path_, i)), fmt::format("copy {}", i - 1));
  EXPECT_FALSE(fs::exists(fmt::format("{}.{}", path_, detail::kKeptFiles + 1)));
  EXPECT_TRUE(read(path_).empty());
}

// A message of client-sized length is cut (at a character boundary, marked with "…") in the
// ring, the file and the published event alike; so a few huge entries cannot rotate the
// earlier lines out of the kept files.
TEST_F(LogFileTest, LongMessagesAreCut) {
  bus::Bus b;
  bus::Subscription sub = b.Subscribe();
  ASSERT_OK(b.Listen(sub.ID, "v_logs"));
  Log log(100, &b);
  ASSERT_OK(log.ToFile(path_));
  log.Info("audit line");
  // Twenty of these at full length would be about 20 MiB, well over the 8 MiB limit, so the
  // missing node.log.1 below shows that the cut comes before the file write.
  const std::string huge = "sql: no table \"t" + std::string(1 << 20, 'n') + "\"";
  for (int i = 0; i < 20; i++) log.Warn("{}", huge);
  // The cut starts at 512 - 3 = 509 to leave room for the three-byte "…". The two bytes of é sit
  // at 508 and 509, so the cut steps back to 508 and the result is 511 bytes.
  std::string accented(detail::kMaxMessageBytes + 10, 'a');
  accented.replace(detail::kMaxMessageBytes - 4, 2, "\xc3\xa9");  // é across the cut
  log.Warn("{}", accented);
  std::vector<Entry> tail = log.Tail(0);
  ASSERT_EQ(tail.size(), 22u);
  EXPECT_EQ(tail[1].Msg.size(), detail::kMaxMessageBytes);
  EXPECT_EQ(tail[1].Msg.substr(0, 16), "sql: no table \"t");
  EXPECT_TRUE(tail[1].Msg.ends_with("\u2026"));
  EXPECT_EQ(tail[21].Msg.size(), detail::kMaxMessageBytes - 1);  // é is not split
  EXPECT_TRUE(tail[21].Msg.ends_with("aa\u2026"));
  EXPECT_EQ(log.Tail(1)[0].Msg, tail[21].Msg);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  std::string file = read(path_);
  EXPECT_NE(file.find("INFO  audit line\n"), std::string::npos);
  // A line adds 24 + 1 + 5 + 1 bytes before the message and a newline after it, 32 in all; the
  // short audit line makes the bound strict.
  EXPECT_LT(file.size(), 22 * (detail::kMaxMessageBytes + 32));
  bus::Event ev;
  size_t longest = 0;
  while (sub.Events->TryPop(ev)) longest = std::max(longest, ev.Payload.size());
  EXPECT_LT(longest, detail::kMaxMessageBytes + 100);
}

// Rotation needs a size strictly greater than the limit, so a file of exactly 8388608 bytes stays
// in place until the next entry.
TEST_F(LogFileTest, ExactlyAtTheLimitDoesNotRotate) {
  vorn::testing::WriteBytes(path_, std::string(size_t(detail::maxFileBytes - 37), 'x'));
  Log log(10);
  ASSERT_OK(log.ToFile(path_));
  log.Info("short");  // brings the size to exactly 8388608
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  log.Info("over");
  EXPECT_TRUE(fs::exists(path_ + ".1"));
}

TEST_F(LogFileTest, FailedReopenStopsFileLoggingOnly) {
  vorn::testing::WriteBytes(path_, std::string(size_t(detail::maxFileBytes), 'x'));
  bus::Bus b;
  bus::Subscription sub = b.Subscribe();
  ASSERT_OK(b.Listen(sub.ID, "v_logs"));
  Log log(10, &b);
  ASSERT_OK(log.ToFile(path_));
  // The directory goes away: the rotation cannot open a new file.
  fs::remove(path_);
  // The log still holds the unlinked file open, so the next write succeeds and crosses the limit.
  // The renames then fail and are ignored, and the reopen fails for want of the directory, which
  // leaves the descriptor at -1.
  fs::remove(dir_);
  log.Info("rotates");
  // With the directory back an open would succeed, so the absent file shows that Write does not
  // retry it.
  fs::create_directories(dir_);
  log.Info("memory only");
  EXPECT_FALSE(fs::exists(path_));  // file logging stays off
  ASSERT_EQ(log.Tail(0).size(), 2u);
  bus::Event ev;
  int events = 0;
  while (sub.Events->TryPop(ev)) events++;
  EXPECT_EQ(events, 2);
}

TEST(LogTest, PublishesValidJSON) {
  bus::Bus b;
  bus::Subscription sub = b.Subscribe();
  ASSERT_OK(b.Listen(sub.ID, "v_logs"));
  Log log(10, &b);
  log.Info("plain");
  const std::string awkward = std::string("q\"\\ <a&b>\n\t\x01 cut:\xe2\x82");
  log.Write("WARN", awkward);
  bus::Event ev;
  ASSERT_TRUE(sub.Events->TryPop(ev));
  EXPECT_EQ(ev.Channel, "v_logs");
  std::vector<Entry> entries = log.Tail(0);
  EXPECT_EQ(ev.Payload, fmt::format(R"({{"seq":0,"ts":{},"level":"INFO","message":"plain"}})",
                                    entries[0].TS));
  ASSERT_TRUE(sub.Events->TryPop(ev));
  // Comparing from "level" onward skips the timestamp, which differs from run to run.
  EXPECT_EQ(ev.Payload.substr(ev.Payload.find(R"("level")")),
            R"("level":"WARN","message":"q\"\\ \u003ca\u0026b\u003e\n\t\u0001 cut:\ufffd\ufffd"})");
  auto doc = nlohmann::json::parse(ev.Payload);
  EXPECT_EQ(doc["seq"], 1);
  EXPECT_EQ(doc["level"], "WARN");
  // Only the first ten bytes, up to the newline, are compared; the broken bytes at the end do not
  // survive the round trip.
  EXPECT_EQ(doc["message"].get<std::string>().substr(0, 10), awkward.substr(0, 10));
}

TEST(LogTest, CaptureRunsOffTheLoggingPathInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  {
    Log log(10);
    log.Info("before the hook");  // not captured
    log.SetCapture([&](std::string level, std::string msg) {
      std::lock_guard lk(mu);
      got.emplace_back(std::move(level), std::move(msg));
      cv.notify_all();
    });
    for (int i = 0; i < 50; i++) log.Error("e{}", i);
    std::unique_lock lk(mu);
    // All 50 fit in the queue of 1024, so none is dropped and the wait ends. The lock is declared
    // after the log and is therefore released before the log's destructor joins the worker.
    cv.wait(lk, [&] { return got.size() == 50; });
  }
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(got[size_t(i)].first, "ERROR");
    EXPECT_EQ(got[size_t(i)].second, "e" + std::to_string(i));
  }
}

TEST(LogTest, SlowCaptureNeverHoldsUpLogging) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  uint64_t dropped = 0;
  constexpr int kEntries = 3000;
  {
    Log log(10);
    log.SetCapture([&](std::string, std::string) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      calls.fetch_add(1);
    });
    // The hook blocks on its first call; every entry still returns at once.
    for (int i = 0; i < kEntries; i++) log.Info("i{}", i);
    EXPECT_EQ(log.Tail(1)[0].Seq, uint64_t(kEntries - 1));
    dropped = log.CaptureDropped();
    // The queue takes 1024 entries, and the worker may hold one more if it popped before the queue
    // filled. Of 3000 entries, 1975 or 1976 are dropped, depending on that timing.
    EXPECT_GE(dropped, uint64_t(kEntries) - detail::kCaptureQueue - 1);
    EXPECT_LE(dropped, uint64_t(kEntries) - detail::kCaptureQueue);
    {
      std::lock_guard lk(mu);
      // Must happen before the scope ends: the destructor joins the worker, which would otherwise
      // wait in the hook forever.
      release = true;
    }
    cv.notify_all();
  }  // the destructor hands over what was queued
  EXPECT_EQ(uint64_t(calls.load()), uint64_t(kEntries) - dropped);
}

TEST_F(LogFileTest, ConcurrentWritersKeepLinesWhole) {
  bus::Bus b;
  bus::Subscription sub = b.Subscribe();
  ASSERT_OK(b.Listen(sub.ID, "v_logs"));
  std::atomic<int> captured{0};
  uint64_t dropped = 0;
  constexpr int kThreads = 8, kPer = 500;
  {
    Log log(100, &b);
    ASSERT_OK(log.ToFile(path_));
    log.SetCapture([&](std::string, std::string) { captured.fetch_add(1); });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPer; i++) log.Info("t{} n{}", t, i);
      });
    }
    std::thread tail([&] {
      for (int i = 0; i < 200; i++) {
        auto entries = log.Tail(10);
        // Numbering and the push into the ring happen under one hold of the log's mutex, so a
        // concurrent Tail sees no gap or reordering.
        for (size_t j = 1; j < entries.size(); j++) EXPECT_EQ(entries[j].Seq, entries[j - 1].Seq + 1);
      }
    });
    for (auto& t : ts) t.join();
    tail.join();
    // Read once the writers have joined, when the count can no longer grow, and while the log
    // still exists.
    dropped = log.CaptureDropped();
  }
  std::istringstream lines(read(path_));
  std::string l;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(lines, l)) {
    int t = 0, n = 0;
    // The message starts at offset 31: 24 for the time, a space, five for the level and a space.
    // At most 39 bytes a line, 4000 lines stay far below the limit, so one file holds them all.
    ASSERT_EQ(std::sscanf(l.c_str() + 31, "t%d n%d", &t, &n), 2) << l;
    EXPECT_EQ(n, next[size_t(t)]++);  // each writer's lines in its own order
    count++;
  }
  EXPECT_EQ(count, kThreads * kPer);
  // The destructor has handed over what was queued, so an entry was either captured or counted as
  // dropped.
  EXPECT_EQ(uint64_t(captured.load()) + dropped, uint64_t(kThreads * kPer));
  int events = 0;
  bus::Event ev;
  while (sub.Events->TryPop(ev)) events++;
  EXPECT_EQ(events, 256);  // nobody read: the queue kept the first 256
}

}  // namespace
}  // namespace vorn::obs
