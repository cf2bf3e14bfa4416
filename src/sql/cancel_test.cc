// The cancel model: generations, late cancels and the statement timer.
#include "sql/cancel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorn::sql {
namespace {

TEST(StmtGens, CancelReachesOnlyTheRunningStatement) {
  stmtGens g;
  g.Cancel();
  EXPECT_FALSE(g.Canceled()) << "before any statement";
  uint64_t first = g.begin();
  EXPECT_FALSE(g.Canceled());
  g.Cancel();
  EXPECT_TRUE(g.Canceled());
  g.Cancel();  // twice is once
  EXPECT_TRUE(g.Canceled());
  g.begin();
  EXPECT_FALSE(g.Canceled()) << "the next statement runs normally";
  // A cancel between two statements is spent on the finished one.
  g.Cancel();
  g.begin();
  EXPECT_FALSE(g.Canceled());
  EXPECT_EQ(g.running(), first + 2);
}

TEST(StmtGens, LateGenerationCancelIsIgnored) {
  stmtGens g;
  uint64_t a = g.begin();
  uint64_t b = g.begin();
  g.cancelGen(a);  // a timer of statement a firing while b runs
  EXPECT_FALSE(g.Canceled());
  g.cancelGen(b);
  EXPECT_TRUE(g.Canceled());
  uint64_t c = g.begin();
  g.Cancel();
  g.cancelGen(b);  // must not move the cancel generation back from c
  EXPECT_TRUE(g.Canceled());
  EXPECT_EQ(g.running(), c);
  g.cancelGen(0);
  EXPECT_TRUE(g.Canceled());
}

TEST(StmtGens, ConcurrentCancelsAndStatements) {
  stmtGens g;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> cancellers;
  for (int i = 0; i < 3; i++) {
    cancellers.emplace_back([&] {
      while (!stop.load()) g.Cancel();
    });
  }
  for (int i = 0; i < 20000; i++) {
    uint64_t gen = g.begin();
    // The statement's own cancel always holds until the next begin.
    g.cancelGen(gen);
    EXPECT_TRUE(g.Canceled());
  }
  stop = true;
}

TEST(StmtTimer, FiresForItsStatement) {
  stmtGens g;
  uint64_t gen = g.begin();
  stmtTimer t(&g, gen, std::chrono::milliseconds(1));
  while (!g.Canceled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(g.Canceled());
}

TEST(StmtTimer, DisarmedOrZeroNeverFires) {
  stmtGens g;
  uint64_t gen = g.begin();
  { stmtTimer none(&g, gen, std::chrono::nanoseconds(0)); }
  { stmtTimer t(&g, gen, std::chrono::milliseconds(5)); }
  // A timer of a later deadline fires and proves the queue ran past the disarmed one.
  uint64_t next = g.begin();
  stmtTimer later(&g, next, std::chrono::milliseconds(20));
  while (!g.Canceled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g.running(), next);
}

TEST(StmtTimer, TimerOfAFinishedStatementSparesTheNext) {
  stmtGens g;
  uint64_t gen = g.begin();
  stmtTimer t(&g, gen, std::chrono::milliseconds(1));
  g.begin();  // the statement returned (without stopping its timer) and the next began
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(g.Canceled());
}

}  // namespace
}  // namespace vorn::sql
