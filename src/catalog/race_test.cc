// Many threads ensuring the same and different columns, strict and relaxed, while strict
// changes interleave: one id per name, and every column handed out is already in the file
// and in the store's view when the call returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "catalog/fixture_testing.h"

namespace vorn::catalog {
namespace {

using RaceTest = CatalogDirTest;

TEST_F(RaceTest, EnsureChannelGivesOneIDPerNameAndReturnsOnlySavedColumns) {
  auto cat = open();
  ASSERT_OK(cat->CreateTable("t", false, 0, {floatCol("base")}));
  ASSERT_OK(cat->CreateTable("u", false, 0, {}));
  const uint32_t tableID = cat->TableByName("t")->ID;
  // Real crash-safe writes, each delayed a little to widen the windows between the steps.
  BeforeSave slowSaves(path_, [] {
    thread_local std::minstd_rand rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    return Error();
  });

  constexpr int kThreads = 12;
  constexpr int kShared = 8;
  constexpr int kOwn = 6;
  constexpr int kRounds = 3;
  std::mutex mu;
  std::map<std::string, std::set<uint32_t>> idsByName;
  std::vector<std::string> failures;
  auto fail = [&](std::string msg) {
    std::lock_guard l(mu);
    failures.push_back(std::move(msg));
  };

  std::atomic<bool> stop{false};
  std::thread ddl([&] {
    bool on = false;
    while (!stop.load()) {
      on = !on;
      if (Error err = cat->SetFlexible("u", on); !err.ok()) fail(err.message());
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; w++) {
    workers.emplace_back([&, w] {
      std::vector<std::string> names;
      for (int i = 0; i < kShared; i++) names.push_back("s" + std::to_string(i));
      for (int i = 0; i < kOwn; i++) names.push_back("p" + std::to_string(w) + "_" + std::to_string(i));
      std::minstd_rand rng{unsigned(w)};
      for (int round = 0; round < kRounds; round++) {
        std::shuffle(names.begin(), names.end(), rng);
        for (size_t i = 0; i < names.size(); i++) {
          const bool relaxed = (i + size_t(w) + size_t(round)) % 2 == 0;
          ChannelSpec spec = floatCol(names[i]);
          auto ch = relaxed ? cat->EnsureChannelRelaxed("t", spec) : cat->EnsureChannel("t", spec);
          if (!ch.has_value()) {
            fail(ch.error().message());
            continue;
          }
          if (ch->Name != names[i]) fail("wrong column " + ch->Name + " for " + names[i]);
          // In the file now: the channel object with this id and name.
          const std::string entry =
              "\"id\": " + std::to_string(ch->ID) + ",\n          \"name\": \"" + names[i] + "\"";
          auto text = fsutil::ReadFile(path_);
          if (!text.has_value() || text->find(entry) == std::string::npos) fail(names[i] + " not in the file");
          auto def = cat->Table(tableID);
          if (def == nullptr || !def->Channels.contains(ch->ID)) fail(names[i] + " not in the store's view");
          std::lock_guard l(mu);
          idsByName[names[i]].insert(ch->ID);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  stop.store(true);
  ddl.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  ASSERT_EQ(idsByName.size(), size_t(kShared + kThreads * kOwn));
  std::set<uint32_t> all;
  for (const auto& [name, ids] : idsByName) {
    EXPECT_EQ(ids.size(), 1u) << name;
    all.insert(*ids.begin());
  }
  EXPECT_EQ(all.size(), idsByName.size()) << "two names share an id";

  // The file as it stands (no Flush) holds every column with the id handed out, once.
  auto loaded = open();
  const Table t = *loaded->TableByName("t");
  EXPECT_EQ(t.Channels.size(), idsByName.size() + 1);
  for (const auto& [name, ids] : idsByName) {
    auto ch = t.Channel(name);
    ASSERT_TRUE(ch.has_value()) << name;
    EXPECT_EQ(ch->ID, *ids.begin());
  }
  // Every column is confirmed, and Flush then has nothing to write.
  for (const auto& [name, ids] : idsByName) EXPECT_TRUE(detail::CatalogTesting::Durable(*cat, "t", name)) << name;
  EXPECT_EQ(detail::CatalogTesting::SaveDone(*cat), detail::CatalogTesting::SaveGen(*cat));
}

// Generation saves that fail at random while strict saves succeed: a column handed out to
// any caller (relaxed callers may take one that a strict save wrote before its creator's own
// save failed) is never taken back, keeps its id, and ends up in the file.
TEST_F(RaceTest, FailingGenerationSavesNeverTakeBackAHandedOutColumn) {
  auto cat = open();
  ASSERT_OK(cat->CreateTable("t", false, 0, {}));
  ASSERT_OK(cat->CreateTable("u", false, 0, {}));
  static thread_local bool strictThread = false;
  std::atomic<bool> failing{true};
  BeforeSave flakySaves(path_, [&]() -> Error {
    thread_local std::minstd_rand rng(std::random_device{}());
    // A slow write keeps relaxed callers arriving while a generation save is under way.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!strictThread && failing.load() && rng() % 3 == 0) return Error::New("injected");
    return Error();
  });

  std::mutex mu;
  std::map<std::string, std::set<uint32_t>> handedOut;
  std::atomic<bool> stop{false};
  std::thread ddl([&] {
    strictThread = true;
    for (bool on = true; !stop.load(); on = !on) ASSERT_OK(cat->SetFlexible("u", on));
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; w++) {
    workers.emplace_back([&, w] {
      std::minstd_rand rng{unsigned(w)};
      // Every worker walks the same names, so callers meet on columns being created.
      for (int i = 0; i < 100; i++) {
        const std::string name = "c" + std::to_string(i);
        auto ch = rng() % 2 ? cat->EnsureChannelRelaxed("t", floatCol(name)) : cat->EnsureChannel("t", floatCol(name));
        if (!ch.has_value()) {
          EXPECT_EQ(ch.error().message(), "injected");
          continue;
        }
        std::lock_guard l(mu);
        handedOut[name].insert(ch->ID);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  stop.store(true);
  ddl.join();
  failing.store(false);
  ASSERT_OK(cat->Flush());

  const Table t = *open()->TableByName("t");
  for (const auto& [name, ids] : handedOut) {
    EXPECT_EQ(ids.size(), 1u) << name << " was handed out with different ids";
    auto ch = t.Channel(name);
    ASSERT_TRUE(ch.has_value()) << name << " was handed out and then taken back";
    EXPECT_EQ(ch->ID, *ids.begin());
  }
}

// The same case step by step: a strict save writes the new column before its creator's own
// generation save, a relaxed caller takes it, and then the creator's save fails. The column
// must stay: it is in the file and a writer holds its id.
TEST_F(RaceTest, ColumnTakenByRelaxedCallerSurvivesItsCreatorsFailedSave) {
  auto cat = open();
  ASSERT_OK(cat->CreateTable("t", false, 0, {}));
  ASSERT_OK(cat->CreateTable("u", false, 0, {}));
  std::optional<Channel> taken;
  bool failNext = false;
  bool askRelaxed = true;
  BeforeSave failingSave(path_, [&]() -> Error {
    if (!failNext) return Error();
    failNext = false;
    // The creator's generation save is under way: a relaxed caller asks for the column (it
    // must find it usable at once; waiting for a save here would wait for itself).
    if (askRelaxed) {
      auto r = cat->EnsureChannelRelaxed("t", floatCol("x"));
      if (r.has_value()) taken = *r;
    }
    return Error::New("injected");
  });
  detail::CatalogTesting::SetAfterCreate(*cat, [&] {
    ASSERT_OK(cat->SetFlexible("u", true));  // a strict save that holds the new column
    failNext = true;
  });
  auto created = cat->EnsureChannel("t", floatCol("x"));
  ASSERT_TRUE(taken.has_value()) << "the relaxed caller should have found the saved column";
  ASSERT_OK(created);
  EXPECT_EQ(created->ID, taken->ID);
  EXPECT_TRUE(detail::CatalogTesting::Durable(*cat, "t", "x"));
  ASSERT_TRUE(open()->TableByName("t")->Channel("x").has_value());

  // Without a strict save in between, the failed save takes the column back.
  detail::CatalogTesting::SetAfterCreate(*cat, [&] { failNext = true; });
  askRelaxed = false;
  auto y = cat->EnsureChannel("t", floatCol("y"));
  ASSERT_FALSE(y.has_value());
  EXPECT_FALSE(cat->TableByName("t")->Channel("y").has_value());
  EXPECT_FALSE(detail::CatalogTesting::Durable(*cat, "t", "y"));
}

// Concurrent EnsureTable of one name: every caller gets the same table.
TEST_F(RaceTest, EnsureTableRacingWithItself) {
  auto cat = open();
  std::vector<std::thread> threads;
  std::vector<uint32_t> ids(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      auto t = cat->EnsureTable("line");
      ids[size_t(i)] = t.has_value() ? t->ID : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  for (uint32_t id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_NE(ids[0], 0u);
  EXPECT_EQ(cat->Tables().size(), 1u);
}

}  // namespace
}  // namespace vorn::catalog
