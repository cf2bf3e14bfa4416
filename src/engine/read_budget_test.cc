// The read budget: charging against the statement and node limits, eviction of idle entries
// idle-longest first, pins, single-flight decoding (also of a failing decode), Release, and
// ErrReadTooLarge from real reads of packs whose channels are stored as Zstandard frames.
#include <thread>

#include "engine/read_ctx.h"
#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

ReaderPtr smallReader() {
  segment::StringSink sink;
  segment::Writer w(sink, segment::Meta{1, 1, record::KindF64}, 0);
  EXPECT_OK(w.Append("e", 1, Value::OfF64(1)));
  EXPECT_OK(w.Seal());
  auto r = segment::Reader::FromOwned(sink.bytes());
  EXPECT_OK(r);
  return ReaderPtr(std::move(*r));
}

decodeKey key(int64_t part) { return decodeKey{1, part, 1}; }

// Restores the node-wide settings a test changes.
struct budgetSettings {
  int64_t source = ReadSourceBudget.load(), node = ReadNodeBudget.load();
  ~budgetSettings() {
    ReadSourceBudget = source;
    ReadNodeBudget = node;
  }
};

TEST(ReadBudget, ChargeEvictAndPins) {
  int64_t node0 = NodeReadUsed();
  ReaderPtr rd = smallReader();
  auto b = NewReadBudget(100);
  int fills = 0;
  auto fill = [&]() -> Result<ReaderPtr> {
    fills++;
    return rd;
  };
  ASSERT_OK(b->acquireChan(key(1), 60, fill));
  ASSERT_OK(b->acquireChan(key(2), 40, fill));  // exactly to the limit
  EXPECT_EQ(b->used(), 100);
  EXPECT_EQ(NodeReadUsed() - node0, 100);
  // Everything pinned: a charge that does not fit fails and leaves no trace.
  auto big = b->acquireChan(key(3), 1, fill);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(ErrReadTooLarge));
  EXPECT_EQ(b->used(), 100);
  EXPECT_EQ(NodeReadUsed() - node0, 100);

  // Idle-longest first: 2 goes idle before 1; a charge of 30 evicts 2 only.
  b->releaseChan(key(2));
  b->releaseChan(key(1));
  b->releaseChan(key(1));  // more often than acquired: stays idle once
  EXPECT_EQ(b->idleEntries(), 2u);
  ASSERT_OK(b->acquireChan(key(3), 30, fill));
  EXPECT_EQ(b->cachedEntries(), 2u);
  EXPECT_EQ(b->used(), 90);
  // A cached key costs nothing and does not decode again; it is pinned anew.
  fills = 0;
  ASSERT_OK(b->acquireChan(key(1), 60, fill));
  EXPECT_EQ(fills, 0);
  EXPECT_EQ(b->idleEntries(), 0u);
  // 1 and 3 pinned: 11 bytes do not fit; after releasing 3, 11 evicts it and fits.
  EXPECT_FALSE(b->acquireChan(key(4), 11, fill).has_value());
  b->releaseChan(key(3));
  ASSERT_OK(b->acquireChan(key(4), 11, fill));
  EXPECT_EQ(b->used(), 71);

  b->Release();
  EXPECT_EQ(b->used(), 0);
  EXPECT_EQ(b->cachedEntries(), 0u);
  EXPECT_EQ(NodeReadUsed(), node0);
  b->releaseChan(key(1));  // no longer cached: ignored
}

TEST(ReadBudget, NodeWideLimit) {
  budgetSettings keep;
  int64_t node0 = NodeReadUsed();
  ReadNodeBudget = node0 + 50;
  ReaderPtr rd = smallReader();
  auto fill = [&]() -> Result<ReaderPtr> { return rd; };
  auto a = NewReadBudget(1000), b = NewReadBudget(1000);
  ASSERT_OK(a->acquireChan(key(1), 40, fill));
  a->releaseChan(key(1));
  // b may not evict a's idle entry: the node limit refuses it.
  auto got = b->acquireChan(key(1), 20, fill);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrReadTooLarge));
  EXPECT_EQ(a->cachedEntries(), 1u);
  ASSERT_OK(b->acquireChan(key(2), 10, fill));
  // a evicts its own idle entry to make room under the node limit.
  ASSERT_OK(a->acquireChan(key(3), 40, fill));
  EXPECT_EQ(a->cachedEntries(), 1u);
  ReadNodeBudget = 0;  // no node-wide limit; the counter still moves
  ASSERT_OK(b->acquireChan(key(4), 500, fill));
  EXPECT_EQ(NodeReadUsed() - node0, 550);
  a->Release();
  b->Release();
  EXPECT_EQ(NodeReadUsed(), node0);
}

TEST(ReadBudget, SingleFlight) {
  ReaderPtr rd = smallReader();
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing decode" : "decode");
    auto b = NewReadBudget(1000);
    std::atomic<int> fills{0};
    std::atomic<bool> started{false}, go{false};
    auto slow = [&]() -> Result<ReaderPtr> {
      fills++;
      started = true;
      while (!go) std::this_thread::yield();
      if (fail) return Errorf("test: decode failed");
      return rd;
    };
    Result<ReaderPtr> first, second;
    std::thread t1([&] { first = b->acquireChan(key(1), 100, slow); });
    while (!started) std::this_thread::yield();
    // The entry exists from here on: the second caller shares the running decode.
    std::thread t2([&] { second = b->acquireChan(key(1), 100, slow); });
    while (b->waiters() == 0) std::this_thread::yield();
    go = true;
    t1.join();
    t2.join();
    EXPECT_EQ(fills.load(), 1);
    if (!fail) {
      ASSERT_TRUE(first.has_value() && second.has_value());
      EXPECT_EQ(first->get(), second->get());
      EXPECT_EQ(b->used(), 100);
      continue;
    }
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(first.error().message(), "test: decode failed");
    EXPECT_EQ(second.error().message(), "test: decode failed");
    EXPECT_EQ(b->used(), 0);
    EXPECT_EQ(b->cachedEntries(), 0u);
    // The next request decodes again.
    go = true;
    auto again = b->acquireChan(key(1), 100, [&]() -> Result<ReaderPtr> {
      fills++;
      return rd;
    });
    EXPECT_OK(again);
    EXPECT_EQ(fills.load(), 2);
  }
}

// A store whose time-series pack stores channels 1 and 2 of 20 entities as Zstandard frames.
class BudgetedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<packRow> rows;
    for (int e = 0; e < 20; e++) {
      for (int i = 0; i < 200; i++) rows.push_back({fmt::format("e{:02d}", e), i, Value::OfF64(i * 1.5)});
    }
    writePack(st.dir(), kT, packID(0, 0, 0), {{1, rows}, {2, rows}}, true);
    st.open();
    auto pr = segment::OpenPack(fmt::format("{}/data/t{}/p{}/pack.seg", st.dir(), kT, packID(0, 0, 0)));
    ASSERT_OK(pr);
    ASSERT_TRUE((*pr)->ChannelCompressed(1));
    raw = int64_t((*pr)->ChannelRawLen(1));
  }
  static std::shared_ptr<schemaSource> schema() {
    auto s = std::make_shared<schemaSource>();
    TableDef td;
    td.ID = kT;
    td.Channels = {{1, chanDef(1)}, {2, chanDef(2)}};
    s->Put(td);
    return s;
  }
  Error sweepOne(ReadSession& sess, std::vector<uint32_t> chans, std::string e, int* rows = nullptr) {
    return sess.SweepEach(kT, chans, e, kMinTS, kMaxTS, {}, [&](int64_t, int, int, std::span<const NullValue>) {
      if (rows) (*rows)++;
      return true;
    });
  }
  static constexpr uint32_t kT = 1;
  sourcedStore st{schema()};
  int64_t raw = 0;
  budgetSettings keep;
};

TEST_F(BudgetedReads, SharedBudgetDecodesOncePerStatement) {
  int64_t node0 = NodeReadUsed();
  auto b = NewStatementReadBudget();
  ASSERT_NE(b, nullptr);
  auto s1 = st->NewReadSessionShared(b), s2 = st->NewReadSessionShared(b);
  int rows1 = 0, rows2 = 0;
  Error err1, err2;
  // Two worker threads, one session each, over the same compressed channel at once.
  std::thread t1([&] { err1 = sweepOne(*s1, {1, 2}, "e03", &rows1); });
  std::thread t2([&] { err2 = sweepOne(*s2, {1}, "e07", &rows2); });
  t1.join();
  t2.join();
  ASSERT_TRUE(err1.ok() && err2.ok());
  EXPECT_EQ(rows1, 200);
  EXPECT_EQ(rows2, 200);
  EXPECT_EQ(b->cachedEntries(), 2u);  // channels 1 and 2, each decoded once
  EXPECT_EQ(b->used(), 2 * raw);
  EXPECT_EQ(b->idleEntries(), 2u);  // the sweeps gave their pins back
  s1->Close();
  s1->Close();  // a second Close does nothing
  s2->Close();
  EXPECT_EQ(b->used(), 2 * raw);  // a shared budget outlives its sessions
  b->Release();
  EXPECT_EQ(NodeReadUsed(), node0);
}

TEST_F(BudgetedReads, TooLargeAndEviction) {
  // Room for one decoded channel: a two-channel sweep needs both pinned at once.
  ReadSourceBudget = raw + raw / 2;
  auto sess = st->NewReadSession();
  Error err = sweepOne(*sess, {1, 2}, "e01");
  ASSERT_TRUE(err.Is(ErrReadTooLarge));
  EXPECT_EQ(err.message(),
            "read would exceed the source memory budget \u2014 add a LIMIT, a WHERE entity=\u2026 or a ts window (a "
            "full scan of a wide table cannot be held in memory)");
  // The budget stays usable: one channel at a time fits, evicting the idle other one.
  EXPECT_OK(sweepOne(*sess, {1}, "e01"));
  EXPECT_OK(sweepOne(*sess, {2}, "e01"));
  EXPECT_OK(sweepOne(*sess, {1}, "e02"));
  // Unbudgeted reads of the engine are never refused.
  auto latest = st->Latest(kT, 2, "e01", kMaxTS);
  ASSERT_OK(latest);
  EXPECT_EQ((*latest)->TS, 199);
}

// A channel the budget evicts is freed once no cursor holds it: the session's block slots,
// which let neighbouring entities share a decoded block, do not keep it alive.
TEST_F(BudgetedReads, EvictedChannelIsFreed) {
  ReadSourceBudget = raw + raw / 2;
  auto sess = st->NewReadSession();
  ASSERT_OK(sweepOne(*sess, {1}, "e01"));
  readCtx& rc = *sess->ctx();
  auto pr = rc.packReader(kT, packID(0, 0, 0));
  ASSERT_TRUE(pr.has_value() && *pr != nullptr);
  auto r = rc.chanFromPack(*pr, kT, packID(0, 0, 0), 1);  // the cached reader of channel 1
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  std::weak_ptr<const segment::Reader> first = *r;
  r = ReaderPtr();
  rc.releaseSince(0);
  ASSERT_FALSE(first.expired());  // idle in the budget's cache
  ASSERT_OK(sweepOne(*sess, {2}, "e01"));  // evicts channel 1 to make room
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(sess->ctx()->budget->used(), raw);
}

TEST_F(BudgetedReads, NoSourceBudgetReadsWithoutCharge) {
  ReadSourceBudget = 0;
  EXPECT_EQ(NewStatementReadBudget(), nullptr);
  int64_t node0 = NodeReadUsed();
  auto sess = st->NewReadSession();
  EXPECT_OK(sweepOne(*sess, {1, 2}, "e05"));
  EXPECT_EQ(NodeReadUsed(), node0);
}

// Files chosen by a session stay mapped until it closes, also when they are deleted meanwhile.
TEST_F(BudgetedReads, FilesStayMappedUntilClose) {
  auto sess = st->NewReadSession();
  int rows = 0;
  ASSERT_OK(sweepOne(*sess, {1}, "e04", &rows));
  fs::remove_all(st.dir() + "/data/t1");
  rows = 0;
  ASSERT_OK(sweepOne(*sess, {1, 2}, "e04", &rows));
  EXPECT_EQ(rows, 200);
}

TEST(ReadCtx, MissingFilesAreNoError) {
  auto schema = std::make_shared<schemaSource>();
  sourcedStore st(schema);
  st.open();
  readCtx rc(StoreAccess::impl(*st));
  auto pr = rc.packReader(7, 3);
  ASSERT_OK(pr);
  EXPECT_EQ(*pr, nullptr);
  auto r = rc.openChan(7, 1, 3);
  ASSERT_OK(r);
  EXPECT_EQ(*r, nullptr);
}

}  // namespace
}  // namespace vorn::engine::readtest
