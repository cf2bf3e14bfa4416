// The sharded reader-keyed LRU: the byte cap holds across shards, each shard evicts its own
// least recently used entry, hits and evictions on many threads never serve another key's
// value, and an entry of a reader that is gone is never served to a reader at its address.
#include "engine/reader_lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <thread>

namespace vorn::engine {
namespace {

struct owner {
  int id;
};
using ownerPtr = std::shared_ptr<const owner>;
struct val {
  int owner;
  size_t idx;
};
using lru = readerLRU<val, owner>;

std::shared_ptr<const val> valOf(const ownerPtr& r, size_t i) { return std::make_shared<const val>(val{r->id, i}); }

TEST(ReaderLRU, ShardsFollowTheCap) {
  EXPECT_EQ(lru(1).shards(), 1u);
  EXPECT_EQ(lru(lru::kMinShardBytes * 3).shards(), 3u);
  EXPECT_EQ(lru(int64_t(256) << 20).shards(), lru::kMaxShards);
  EXPECT_EQ(lru(0, 0).shards(), 1u);
}

// Random sizes and keys over caps that do not divide by the shard count: the bytes held never
// pass the cap, and the cache fills close to it (every shard's share is used).
TEST(ReaderLRU, CapHoldsAcrossShards) {
  struct tc {
    int64_t cap;
    size_t shards;
    int64_t maxVal;
  };
  for (const tc& c : {tc{1000, 7, 40}, tc{1003, 16, 90}, tc{64, 3, 21}, tc{100000, 16, 5000}, tc{17, 16, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.cap << " in " << c.shards);
    lru cache(c.cap, c.shards);
    std::mt19937_64 rng(uint64_t(c.cap));
    std::vector<ownerPtr> owners;
    for (int i = 0; i < 5; i++) owners.push_back(std::make_shared<const owner>(owner{i}));
    int64_t largestKept = 0;
    for (int step = 0; step < 5000; step++) {
      const ownerPtr& r = owners[rng() % owners.size()];
      const size_t i = rng() % 200;
      const int64_t n = 1 + int64_t(rng() % uint64_t(c.maxVal));
      cache.put(r, i, valOf(r, i), n);
      if (auto got = cache.find(r, i)) largestKept = std::max(largestKept, n);
      ASSERT_LE(cache.bytes(), c.cap);
    }
    EXPECT_GT(largestKept, 0);
    // Full enough that every shard holds values: more than the cap less one largest value per shard.
    EXPECT_GT(cache.bytes(), c.cap - int64_t(c.shards) * c.maxVal);
  }
}

// Within a shard the least recently used entry goes first (a hit renews an entry); a shard
// never evicts for another shard's puts. Checked against a model of one LRU per shard.
TEST(ReaderLRU, EvictionOrderPerShard) {
  constexpr size_t kShards = 4;
  constexpr int64_t kPerShard = 5;  // values of one byte: five per shard
  lru cache(kShards * kPerShard, kShards);
  std::vector<ownerPtr> owners{std::make_shared<const owner>(owner{0}), std::make_shared<const owner>(owner{1})};
  std::vector<std::deque<std::pair<int, size_t>>> model(kShards);  // front: most recent
  auto touch = [&](std::deque<std::pair<int, size_t>>& q, std::pair<int, size_t> k) {
    q.erase(std::remove(q.begin(), q.end(), k), q.end());
    q.push_front(k);
  };
  std::mt19937_64 rng(7);
  for (int step = 0; step < 4000; step++) {
    const ownerPtr& r = owners[rng() % 2];
    const size_t i = rng() % 40;
    auto& q = model[cache.shardIndex(r.get(), i)];
    const std::pair<int, size_t> k{r->id, i};
    const bool modelHas = std::find(q.begin(), q.end(), k) != q.end();
    if (rng() % 3 == 0) {
      cache.put(r, i, valOf(r, i), 1);
      touch(q, k);
      if (q.size() > size_t(kPerShard)) q.pop_back();
    } else {
      auto got = cache.find(r, i);
      ASSERT_EQ(got != nullptr, modelHas) << "step " << step << " owner " << r->id << " block " << i;
      if (got) {
        EXPECT_EQ(got->owner, r->id);
        EXPECT_EQ(got->idx, i);
        touch(q, k);
      }
    }
  }
  size_t held = 0;
  for (const auto& q : model) held += q.size();
  EXPECT_EQ(cache.size(), held);
}

// Eight threads put and find over more keys than fit: every hit is the key's own value, and
// the cap holds throughout (run under TSan by CI).
TEST(ReaderLRU, ConcurrentHitsAndEvictions) {
  constexpr int64_t kCap = 4000;
  lru cache(kCap, 8);
  std::vector<ownerPtr> owners;
  for (int i = 0; i < 6; i++) owners.push_back(std::make_shared<const owner>(owner{i}));
  std::atomic<int64_t> hits{0}, wrong{0}, over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(uint64_t(t) + 1);
      for (int step = 0; step < 20000; step++) {
        const ownerPtr& r = owners[rng() % owners.size()];
        const size_t i = rng() % 300;
        if (auto got = cache.find(r, i)) {
          hits++;
          if (got->owner != r->id || got->idx != i) wrong++;
        } else {
          cache.put(r, i, valOf(r, i), 1 + int64_t(rng() % 20));
        }
        if (step % 512 == 0 && cache.bytes() > kCap) over++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(over.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.bytes(), kCap);
}

// An entry does not keep its reader alive; once the reader is gone its entries are never
// served, also not to later readers at its address, and they leave the cache as it turns over.
TEST(ReaderLRU, ReaderGoneWhileItsBlocksAreCached) {
  lru cache(64, 2);
  // Made apart from their control blocks (as the store's readers are), so that a freed
  // reader's address comes back while the cache still holds its weak reference.
  auto newOwner = [](int id) { return ownerPtr(new owner{id}); };
  ownerPtr r = newOwner(1);
  std::weak_ptr<const owner> watch = r;
  for (size_t i = 0; i < 10; i++) cache.put(r, i, valOf(r, i), 1);
  ASSERT_NE(cache.find(r, 3), nullptr);
  r.reset();
  EXPECT_TRUE(watch.expired());  // the cache held no strong reference

  std::vector<ownerPtr> later;
  for (int id = 2; id < 200; id++) {
    ownerPtr n = newOwner(id);
    for (size_t i = 0; i < 10; i++) {
      auto got = cache.find(n, i);
      ASSERT_EQ(got, nullptr) << "owner " << id << " served block " << i << " of owner " << (got ? got->owner : 0);
    }
    if (id % 2 == 0) later.push_back(n);  // some stay alive, the others free their address
  }
  // Turning the cache over pushes the dead reader's entries out: what is held is all fresh.
  ownerPtr fresh = std::make_shared<const owner>(owner{999});
  for (size_t i = 0; i < 200; i++) cache.put(fresh, 100 + i, valOf(fresh, 100 + i), 1);
  EXPECT_EQ(cache.size(), 64u);
  size_t freshHeld = 0;
  for (size_t i = 0; i < 200; i++) {
    if (auto got = cache.find(fresh, 100 + i)) {
      EXPECT_EQ(got->owner, 999);
      freshHeld++;
    }
  }
  EXPECT_EQ(freshHeld, 64u);
}

}  // namespace
}  // namespace vorn::engine
