// vid: id layout, strict order across threads, same-millisecond sequence steps and a clock
// that steps back (through a Generator fed with chosen clock readings and seeds).
#include "vid/vid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vorn::vid {
namespace {

bool LooksLikeID(const std::string& id) {
  return id.size() == 32 && id.ends_with("0000") &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

uint64_t SeqOf(const std::string& id) { return std::stoull(id.substr(12, 16), nullptr, 16); }

uint64_t AllOnes() { return ~uint64_t(0); }
uint64_t Five() { return 5; }

TEST(Vid, LayoutAndSequence) {
  EXPECT_EQ(detail::Format(0x0123456789ab, 0x0fedcba987654321), "0123456789ab0fedcba9876543210000");
  detail::Generator g(AllOnes);
  // The seed has its top bit cleared; the same millisecond steps the sequence by one.
  EXPECT_EQ(g.Next(0x0123456789ab), "0123456789ab7fffffffffffffff0000");
  EXPECT_EQ(g.Next(0x0123456789ab), "0123456789ab80000000000000000000");
  detail::Generator h(Five);
  std::string a = h.Next(1700000000000), b = h.Next(1700000000000);
  EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
  EXPECT_EQ(SeqOf(b), SeqOf(a) + 1);
  // A new millisecond reseeds.
  EXPECT_EQ(SeqOf(h.Next(1700000000001)), 5u);
}

TEST(Vid, ClockStepBackStillSortsAfter) {
  detail::Generator g;
  const int64_t now = 1700000000000;
  std::vector<std::string> ids;
  for (int i = 0; i < 100; i++) ids.push_back(g.Next(now + i / 10));
  for (int i = 0; i < 100; i++) ids.push_back(g.Next(now - 3600 * 1000 + i));  // an hour back
  ids.push_back(g.Next(now + 1000));  // the clock has caught up
  for (size_t i = 1; i < ids.size(); i++) ASSERT_LT(ids[i - 1], ids[i]) << i;
  // While the clock is behind, ids keep the last millisecond.
  EXPECT_EQ(ids[150].substr(0, 12), ids[99].substr(0, 12));
  EXPECT_NE(ids.back().substr(0, 12), ids[99].substr(0, 12));
}

TEST(Vid, NewIsStrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 20000;
  // Ids are taken under one mutex, so a global order exists; each thread's ids rise, and
  // all of them are distinct and well formed.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      got[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; i++) got[t].push_back(New());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (const auto& v : got) {
    for (size_t i = 0; i < v.size(); i++) {
      ASSERT_TRUE(LooksLikeID(v[i])) << v[i];
      if (i > 0) {
        ASSERT_LT(v[i - 1], v[i]);
      }
    }
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Later calls still sort after everything made so far.
  std::string later = New();
  EXPECT_GT(later, all.back());
}

}  // namespace
}  // namespace vorn::vid
