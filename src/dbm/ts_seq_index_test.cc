// The ts sequence index: priming, ordering of late commits, the watermark and limit of a
// page, and the cap that drops the older half.
#include <gtest/gtest.h>

#include "dbm/dbm.h"
#include "testing/testing.h"

namespace vorn::dbm {
namespace {

class TsSeqIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewManager(root_.path(), engine::Options{});
    ASSERT_OK(m);
    mgr_ = std::move(*m);
    ASSERT_OK(mgr_->Create("app"));
    db_ = *mgr_->Open("app");
  }
  void TearDown() override {
    db_.reset();
    EXPECT_OK(mgr_->Close());
  }
  static std::vector<TsSeqEntry> entries(std::initializer_list<int64_t> seqs) {
    std::vector<TsSeqEntry> v;
    for (int64_t s : seqs) v.push_back(TsSeqEntry{s, s * 10, "e" + std::to_string(s)});
    return v;
  }
  static std::vector<int64_t> seqsOf(const std::vector<TsSeqEntry>& v) {
    std::vector<int64_t> out;
    for (const auto& e : v) out.push_back(e.Seq);
    return out;
  }

  testing::TempDir root_{"vorn_ts_seq_index"};
  std::unique_ptr<Manager> mgr_;
  std::shared_ptr<DB> db_;
};

TEST_F(TsSeqIndex, PagesAboveTheFloorInSeqOrder) {
  std::vector<TsSeqEntry> page;
  EXPECT_FALSE(db_->TsSeqIndexPage(1, 0, kNoWatermark, 10, page));  // no index yet
  db_->TsSeqIndexAdd(1, {});
  EXPECT_FALSE(db_->TsSeqIndexPage(1, 0, kNoWatermark, 10, page));  // an empty add primes nothing

  db_->TsSeqIndexAdd(1, entries({5, 6, 8}));  // floor 4
  db_->TsSeqIndexAdd(1, entries({7, 3}));     // 7 slots in; 3 is at or below the floor
  db_->TsSeqIndexAdd(1, entries({9}));
  EXPECT_FALSE(db_->TsSeqIndexPage(1, 3, kNoWatermark, 10, page));  // cursor below the floor

  struct tc {
    int64_t cursor, wm;
    size_t limit;
    std::vector<int64_t> want;
  };
  const std::vector<tc> cases = {
      {4, kNoWatermark, 10, {5, 6, 7, 8, 9}},
      {6, kNoWatermark, 10, {7, 8, 9}},
      {4, 7, 10, {5, 6, 7}},   // ends below the watermark
      {4, kNoWatermark, 2, {5, 6}},
      {9, kNoWatermark, 10, {}},
      {4, 4, 10, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->TsSeqIndexPage(1, c.cursor, c.wm, c.limit, page));
    EXPECT_EQ(seqsOf(page), c.want) << c.cursor << " " << c.wm << " " << c.limit;
  }
  ASSERT_TRUE(db_->TsSeqIndexPage(1, 6, 7, 1, page));
  EXPECT_EQ(page, entries({7}));  // ts and entity kept

  db_->ResetTsSeqIndex(1);
  EXPECT_FALSE(db_->TsSeqIndexPage(1, 4, kNoWatermark, 10, page));
}

TEST_F(TsSeqIndex, DropsTheOlderHalfPastTheCap) {
  std::vector<TsSeqEntry> batch;
  for (int64_t s = 1; s <= int64_t(TsSeqIndexCap) + 1; ++s) batch.push_back(TsSeqEntry{s, s, "e"});
  db_->TsSeqIndexAdd(2, std::move(batch));
  const int64_t drop = int64_t(TsSeqIndexCap + 1) / 2;
  std::vector<TsSeqEntry> page;
  EXPECT_FALSE(db_->TsSeqIndexPage(2, drop - 1, kNoWatermark, 1, page));
  ASSERT_TRUE(db_->TsSeqIndexPage(2, drop, kNoWatermark, 1, page));
  EXPECT_EQ(seqsOf(page), std::vector<int64_t>{drop + 1});
  // A table forgotten with the rest of its runtime state loses its index.
  db_->ForgetTable(2);
  EXPECT_FALSE(db_->TsSeqIndexPage(2, drop, kNoWatermark, 1, page));
}

}  // namespace
}  // namespace vorn::dbm
