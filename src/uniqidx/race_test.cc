// Flushes, compactions, lookups and applies on one index from many tasks at once: every
// reader sees each key's versions in the order they were committed, and the final state
// survives a restart. Meant for ThreadSanitizer as much as for its assertions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "uniqidx/uniqidx_testing.h"
#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx {
namespace {

using namespace testing;

constexpr int kWriters = 3;
constexpr int kKeysPerWriter = 64;
constexpr int kVersions = 1000;

// Writer w owns keys w*kKeysPerWriter ...; version v of a key is the row id Vid(key, v). The
// first half of the keys keep their last version; the second half are released at the end.
int keyOf(int w, int i) { return w * kKeysPerWriter + i; }

int versionOf(const std::string& entity) {
  // Vid(i, v) = "0190f3a2c4d1" + 4 hex digits of v + ...
  return int(std::stoul(entity.substr(12, 4), nullptr, 16));
}

TEST(IndexRace, FlushCompactLookupAndApplyTogether) {
  TempDir dir;
  auto opened = Open(dir.path());
  ASSERT_OK(opened);
  std::unique_ptr<Index> ix = std::move(*opened);
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0}, flushes{0}, compactions{0}, regressions{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int v = 1; v <= kVersions; v++) {
        KeyMap batch;
        for (int i = 0; i < kKeysPerWriter; i++) batch[Key(keyOf(w, i))] = Vid(keyOf(w, i), v);
        ix->Apply(batch, v);
        // Progress, not time, couples the tasks: every 100 versions a writer waits for one
        // more flush, and before it ends for a compaction, so they surely overlap.
        if (v % 100 == 0) {
          while (flushes.load() < v / 100) std::this_thread::yield();
        }
      }
      while (compactions.load() < 1) std::this_thread::yield();
      KeyMap release;
      for (int i = kKeysPerWriter / 2; i < kKeysPerWriter; i++) release[Key(keyOf(w, i))] = "";
      ix->Apply(release, kVersions + 1);
    });
  }
  std::vector<std::thread> background;
  background.emplace_back([&] {
    while (!stop.load()) {
      auto r = ix->Flush(0);
      if (!r.has_value()) errors++;
      if (r.has_value() && *r) flushes++;
    }
  });
  background.emplace_back([&] {
    while (!stop.load()) {
      auto r = ix->Compact(2);
      if (!r.has_value()) errors++;
      if (r.has_value() && *r) compactions++;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&, t] {
      std::vector<int> seen(kWriters * kKeysPerWriter, 0);
      while (!stop.load()) {
        for (int k = t; k < kWriters * kKeysPerWriter; k += 2) {
          auto f = ix->Lookup(Key(k));
          if (!f.has_value()) {
            errors++;
            continue;
          }
          if (f->Src == Source::FromNowhere) {
            // Only before the first version, or once a released key was let go.
            bool released = k % kKeysPerWriter >= kKeysPerWriter / 2;
            if (seen[k] != 0 && !released) regressions++;
            if (seen[k] != 0) seen[k] = kVersions + 1;
            continue;
          }
          int v = versionOf(f->Entity);
          if (v < seen[k]) regressions++;
          seen[k] = v;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : background) t.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(regressions.load(), 0);
  EXPECT_GE(flushes.load(), kVersions / 100);
  EXPECT_GE(compactions.load(), 1);

  ASSERT_OK(ix->FlushAll());
  auto c = ix->Compact(DefaultMaxRuns);
  ASSERT_OK(c);
  auto checkFinal = [](const Index& idx) {
    for (int w = 0; w < kWriters; w++) {
      for (int i = 0; i < kKeysPerWriter; i++) {
        auto f = idx.Lookup(Key(keyOf(w, i)));
        ASSERT_OK(f);
        if (i < kKeysPerWriter / 2) {
          EXPECT_EQ(f->Entity, Vid(keyOf(w, i), kVersions));
          EXPECT_EQ(f->Src, Source::FromRun);
        } else {
          EXPECT_EQ(f->Src, Source::FromNowhere);
        }
      }
    }
  };
  checkFinal(*ix);
  EXPECT_LE(ix->Runs(), DefaultMaxRuns);
  ASSERT_OK(ix->Close());
  auto reopened = Open(dir.path());
  ASSERT_OK(reopened);
  checkFinal(**reopened);
}

}  // namespace
}  // namespace vorn::uniqidx
