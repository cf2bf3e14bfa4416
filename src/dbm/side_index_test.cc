// The ordered text index and the row revision index over a real store: bounds, order,
// limits, soft deletes and undeletes, updates without the column, cancelled builds, and the
// feed's cursor, watermark and one current entry per row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "dbm/side_index.h"
#include "dbm/unique_testing.h"
#include "fsutil/fsutil.h"

namespace vorn::dbm {
namespace {

class OrderedRowsTest : public rowsFixture {
 protected:
  void SetUp() override {
    rowsFixture::SetUp();
    makeTable({});
  }
  std::vector<std::string> page(const TextBound* lo, const TextBound* hi, bool desc, int limit, OrderedPage* out = nullptr) {
    OrderedPage p;
    EXPECT_OK(db_->OrderedRowsPage(t_, *t_.Channel("name"), lo, hi, desc, limit, std::nullopt, p));
    std::vector<std::string> got;
    for (const OrderedRow& r : p.Rows) got.push_back(r.Value + "/" + r.ID);
    if (out != nullptr) *out = p;
    return got;
  }
  std::vector<std::string> all() { return page(nullptr, nullptr, false, 100); }
};

TEST_F(OrderedRowsTest, BoundsOrderAndLimit) {
  ASSERT_OK(append({{"r1", {cell("name", "a")}},
                    {"r3", {cell("name", "b")}},
                    {"r2", {cell("name", "b")}},
                    {"r4", {cell("name", "c")}},
                    {"r5", {cell("name", "d")}}}));
  TextBound lo{"b", true}, hi{"d", false};
  OrderedPage p;
  EXPECT_EQ(page(&lo, &hi, false, 10, &p), (std::vector<std::string>{"b/r2", "b/r3", "c/r4"}));
  EXPECT_EQ(p.Scanned, 5);
  EXPECT_EQ(page(&lo, &hi, true, 10, &p), (std::vector<std::string>{"c/r4", "b/r3", "b/r2"}));
  EXPECT_EQ(p.Scanned, 0);  // built once
  EXPECT_TRUE(page(nullptr, nullptr, false, 0, &p).empty());
  EXPECT_EQ(p.Visited, 0);
  EXPECT_EQ(page(nullptr, nullptr, false, 2), (std::vector<std::string>{"a/r1", "b/r2"}));
}

TEST_F(OrderedRowsTest, CommitsKeepTheIndexCurrent) {
  ASSERT_OK(append({{"r1", {cell("name", "a")}}, {"r2", {cell("name", "b"), deleted(true)}}}));
  EXPECT_EQ(all(), (std::vector<std::string>{"a/r1"}));  // deleted rows are not built in
  ASSERT_OK(append({{"r1", {cell("email", "e")}}}));       // an update without the column
  EXPECT_EQ(all(), (std::vector<std::string>{"a/r1"}));
  ASSERT_OK(append({{"r1", {cell("name", "z")}}}));
  EXPECT_EQ(all(), (std::vector<std::string>{"z/r1"}));
  ASSERT_OK(append({{"r1", {deleted(true)}}}));
  EXPECT_TRUE(all().empty());
  ASSERT_OK(append({{"r1", {deleted(false), cell("name", "y")}}}));
  EXPECT_EQ(all(), (std::vector<std::string>{"y/r1"}));
  // An undelete that does not carry the column brings the row back under its stored value.
  ASSERT_OK(append({{"r2", {deleted(false)}}}));
  EXPECT_EQ(all(), (std::vector<std::string>{"b/r2", "y/r1"}));
  db_->OrderedRowsReset(t_.ID);
  OrderedPage p;
  EXPECT_EQ(page(nullptr, nullptr, false, 10, &p).size(), 2u);
  EXPECT_EQ(p.Scanned, 2);
}

TEST_F(OrderedRowsTest, CancelledBuildKeepsNothing) {
  ASSERT_OK(append({{"r1", {cell("name", "a")}}, {"r2", {cell("name", "b")}}}));
  int polls = 0;
  auto cancel = [&] { return ++polls >= 2; };
  OrderedPage p;
  ASSERT_OK(db_->OrderedRowsPage(t_, *t_.Channel("name"), nullptr, nullptr, false, 10, CancelFn(cancel), p));
  EXPECT_TRUE(p.Stopped);
  EXPECT_TRUE(p.Rows.empty());
  EXPECT_EQ(all(), (std::vector<std::string>{"a/r1", "b/r2"}));
  OrderedPage again;
  page(nullptr, nullptr, false, 10, &again);
  EXPECT_EQ(again.Scanned, 0);
}

TEST_F(OrderedRowsTest, LargeTreeStaysOrderedThroughChurn) {
  std::vector<std::pair<std::string, std::vector<record::Channel>>> rows;
  for (int i = 0; i < 2000; i++) rows.push_back({fmt::format("r{:05}", i), {cell("name", fmt::format("v{:05}", (i * 7919) % 2000))}});
  ASSERT_OK(append(rows));
  OrderedPage p;
  page(nullptr, nullptr, false, 1, &p);
  // A balanced tree of 2000 nodes is at most 1.44 * log2(2001) + 1 < 17 levels deep: the
  // first row costs one visit per level.
  EXPECT_LE(p.Visited, 17);
  rows.clear();
  for (int i = 0; i < 2000; i += 2) rows.push_back({fmt::format("r{:05}", i), {deleted(true)}});
  ASSERT_OK(append(rows));
  std::vector<std::string> got = page(nullptr, nullptr, false, 5000);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

class SavedOrderedRowsTest : public OrderedRowsTest {
 protected:
  // New rows with repeated names, some soft-deleted, then what rows writes do to them in random
  // order: updates of live rows with or without the name, deletes of live rows, undeletes of
  // deleted rows with or without a new name.
  void churn(int rows, int changes) {
    std::vector<std::pair<std::string, std::vector<record::Channel>>> batch;
    auto name = [this] { return cell("name", fmt::format("n{:02}", rng() % 30)); };
    for (int i = 0; i < rows; i++) {
      ids_.push_back(fmt::format("r{:06}", ids_.size()));
      gone_.push_back(rng() % 8 == 0);
      std::vector<record::Channel> cells = {name()};
      if (gone_.back()) cells.push_back(deleted(true));
      batch.push_back({ids_.back(), std::move(cells)});
    }
    ASSERT_OK(append(std::move(batch)));
    batch.clear();
    for (int k = 0; k < changes; k++) {
      const size_t i = rng() % ids_.size();
      const uint32_t op = rng() % 3;
      if (gone_[i]) {
        gone_[i] = false;
        batch.push_back({ids_[i], op == 0 ? std::vector<record::Channel>{deleted(false)}
                                          : std::vector<record::Channel>{deleted(false), name()}});
      } else if (op == 0) {
        gone_[i] = true;
        batch.push_back({ids_[i], {deleted(true)}});
      } else {
        batch.push_back({ids_[i], {op == 1 ? name() : cell("email", "e")}});
      }
      ASSERT_OK(append(std::move(batch)));  // one commit per change: a row once per commit
      batch.clear();
    }
  }
  std::string file() const { return detail::orderedFile(db_->Dir(), t_.ID, col("name")); }
  // Pages over bounds, directions and limits that cover the whole index and parts of it.
  std::vector<std::vector<std::string>> pages() {
    std::vector<std::vector<std::string>> out;
    const TextBound b{"n10", true}, c{"n20", false}, d{"n05", false};
    const std::pair<const TextBound*, const TextBound*> ranges[] = {{nullptr, nullptr}, {&b, nullptr}, {nullptr, &c},
                                                                     {&b, &c}, {&d, &b}};
    for (auto [lo, hi] : ranges) {
      for (bool desc : {false, true}) {
        for (int limit : {1, 7, 10000}) out.push_back(page(lo, hi, desc, limit));
      }
    }
    return out;
  }
  // What a build from the rows answers now (the saved file goes with the reset).
  std::vector<std::vector<std::string>> rebuiltPages() {
    db_->OrderedRowsReset(t_.ID);
    OrderedPage p;
    page(nullptr, nullptr, false, 1, &p);
    EXPECT_GT(p.Scanned, 0);
    return pages();
  }
  int64_t scannedByFirstPage() {
    OrderedPage p;
    page(nullptr, nullptr, false, 1, &p);
    return p.Scanned;
  }
  std::mt19937 rng{7};
  std::vector<std::string> ids_;
  std::vector<bool> gone_;  // per row of ids_, soft-deleted
};

// The index saved at close is loaded by the first ordered read after a start, without a scan,
// answers every page as a build from the rows does, and goes on taking commits.
TEST_F(SavedOrderedRowsTest, LoadedAfterARestartAnswersAsABuild) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(churn(400, 300));
    pages();  // built (round 0) or loaded, then changed by the churn
    ASSERT_NO_FATAL_FAILURE(churn(50, 200));
    const std::vector<std::vector<std::string>> before = pages();
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_TRUE(fsutil::PathExists(file()));
    EXPECT_EQ(scannedByFirstPage(), 0) << "loaded, not built";
    EXPECT_EQ(pages(), before);
    ASSERT_NO_FATAL_FAILURE(churn(20, 100));
    const std::vector<std::vector<std::string>> loaded = pages();
    EXPECT_EQ(loaded, rebuiltPages());
    ASSERT_FALSE(loaded.front().empty());
  }
}

// A saved index that is missing, damaged, of another version, or older than the table's rows
// (rows written after it was saved, as a log replayed after a crash brings them) is built
// again from the rows; a reset removes it.
TEST_F(SavedOrderedRowsTest, MissingOrStaleIndexIsBuiltAgain) {
  struct staleCase {
    const char* name;
    std::function<void()> spoil;
  };
  auto rewrite = [this](auto change) {
    ASSERT_OK_AND_ASSIGN(std::string data, fsutil::ReadFile(file()));
    change(data);
    ASSERT_OK(fsutil::WriteFileSync(file(), data, 0644));
  };
  const staleCase cases[] = {
      {"missing", [this] { ASSERT_OK(fsutil::RemoveFile(file())); }},
      {"damaged", [&] { rewrite([](std::string& d) { d[d.size() / 2] ^= 0x20; }); }},
      {"another version", [&] { rewrite([](std::string& d) { d[4] = char(d[4] + 1); }); }},
      {"cut short", [&] { rewrite([](std::string& d) { d.resize(d.size() - 9); }); }},
      {"rows written after it", [this] {
         // Straight to the store: the index never saw these rows.
         std::vector<record::RowDelta> batch;
         for (int i = 0; i < 5; i++) {
           batch.push_back(testing::Row(t_.ID, fmt::format("late{}", i), 900000 + i,
                                        {cell("name", fmt::format("n0{}", i)), testing::I64(col("v_rev"), 900000 + i)}));
         }
         ASSERT_OK(db_->Store().AppendBatchAtomic(batch));
       }},
  };
  ASSERT_NO_FATAL_FAILURE(churn(300, 200));
  pages();
  for (const staleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(churn(10, 30));
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_TRUE(fsutil::PathExists(file()));
    ASSERT_NO_FATAL_FAILURE(c.spoil());
    EXPECT_GT(scannedByFirstPage(), 0) << "built again";
    const std::vector<std::vector<std::string>> got = pages();
    EXPECT_EQ(got, rebuiltPages());
  }
  db_->OrderedRowsReset(t_.ID);
  EXPECT_FALSE(fsutil::PathExists(file()));
}

// The pages of a saved index read from the file itself (before the tree is filled from it)
// are the pages of the tree it was saved from, over group edges, equal values, both bounds
// and both directions; the tree filled from the file holds the same pairs.
TEST(OrderedFile, PagesAnswerAsTheTreeDoes) {
  std::mt19937 rng(11);
  for (size_t n : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(257), size_t(1500)}) {
    SCOPED_TRACE(n);
    std::vector<OrderedRow> rows;
    for (size_t i = 0; i < n; i++) rows.push_back({fmt::format("v{:03}", rng() % 200), fmt::format("r{:05}", i)});
    detail::textTree tree;
    tree.assign(rows);
    std::vector<OrderedRow> sorted;
    tree.forEach([&](const OrderedRow& r) { sorted.push_back(r); });
    const detail::orderedStamp st{3, 4, 5, 77};
    std::string bytes;
    detail::encodeOrderedFile(st, tree, bytes);
    detail::orderedFileView view;
    ASSERT_TRUE(view.open(bytes, st));
    EXPECT_FALSE(detail::orderedFileView().open(bytes, detail::orderedStamp{3, 4, 5, 78}));
    detail::textTree filled;
    view.fill(filled);
    std::vector<OrderedRow> back;
    filled.forEach([&](const OrderedRow& r) { back.push_back(r); });
    EXPECT_EQ(back, sorted);

    for (int k = 0; k < 300; k++) {
      const TextBound lo{fmt::format("v{:03}", rng() % 210), rng() % 2 == 0};
      const TextBound hi{fmt::format("v{:03}", rng() % 210), rng() % 2 == 0};
      const TextBound* l = rng() % 3 == 0 ? nullptr : &lo;
      const TextBound* h = rng() % 3 == 0 ? nullptr : &hi;
      const bool desc = rng() % 2 == 0;
      const size_t limit = std::vector<size_t>{1, 5, 300, 100000}[rng() % 4];
      std::vector<OrderedRow> want;
      for (const OrderedRow& r : sorted) {
        if (l != nullptr && (r.Value < l->Value || (r.Value == l->Value && !l->Inclusive))) continue;
        if (h != nullptr && (r.Value > h->Value || (r.Value == h->Value && !h->Inclusive))) continue;
        want.push_back(r);
      }
      if (desc) std::reverse(want.begin(), want.end());
      if (want.size() > limit) want.resize(limit);
      OrderedPage got;
      view.page(l, h, desc, limit, std::nullopt, got);
      ASSERT_EQ(got.Rows, want) << (l ? l->Value : "-") << " " << (h ? h->Value : "-") << " desc " << desc
                                << " limit " << limit;
    }
  }
}

// The in-order pairs of a tree, checking on the way that every node's height is right and
// its subtrees differ in height by at most one.
int32_t walkTree(const detail::textTree& t, int32_t n, std::vector<std::string>& out) {
  if (n == detail::textTree::kNone) return 0;
  const detail::textTree::node& x = t.at(n);
  const int32_t hl = walkTree(t, x.left, out);
  out.push_back(x.row.Value + "/" + x.row.ID);
  const int32_t hr = walkTree(t, x.right, out);
  EXPECT_LE(std::abs(hl - hr), 1) << x.row.Value;
  EXPECT_EQ(x.height, 1 + std::max(hl, hr)) << x.row.Value;
  return x.height;
}

// A tree built in one go from unsorted rows (equal pairs and equal values among them) holds
// what inserting them one by one holds, balanced, and takes inserts and erases afterwards.
TEST(TextTree, AssignEqualsInsertsAndStaysBalanced) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(1000)}) {
      std::vector<OrderedRow> rows;
      for (size_t i = 0; i < n; i++) {
        rows.push_back({fmt::format("v{}", rng() % 40), fmt::format("r{}", rng() % (n + 1))});
      }
      detail::textTree inserted, built;
      for (const OrderedRow& r : rows) inserted.insert(r.Value, r.ID);
      built.assign(rows);
      std::vector<std::string> want, got;
      walkTree(inserted, inserted.root(), want);
      walkTree(built, built.root(), got);
      EXPECT_EQ(got, want) << n;
      EXPECT_EQ(built.size(), inserted.size());
      for (int k = 0; k < 300; k++) {
        const std::string v = fmt::format("v{}", rng() % 40), id = fmt::format("r{}", rng() % (n + 1));
        if (rng() % 2 == 0) {
          inserted.insert(v, id);
          built.insert(v, id);
        } else {
          inserted.erase(v, id);
          built.erase(v, id);
        }
      }
      want.clear();
      got.clear();
      walkTree(inserted, inserted.root(), want);
      walkTree(built, built.root(), got);
      EXPECT_EQ(got, want) << n;
      EXPECT_EQ(built.size(), inserted.size());
    }
  }
}

class RowRevFeedTest : public rowsFixture {
 protected:
  void SetUp() override {
    rowsFixture::SetUp();
    makeTable({});
  }
  std::vector<RevCandidate> seedRows;
  Result<RevFeedPage> feed(int64_t cursor, int64_t watermark = kNoWatermark, int limit = 100) {
    return db_->RowRevFeed(t_.ID, [&]() -> Result<std::vector<RevCandidate>> { return seedRows; }, cursor, watermark,
                           limit);
  }
};

TEST_F(RowRevFeedTest, CursorWatermarkAndCurrentEntries) {
  seedRows = {{"r1", 5, false}, {"r2", 6, false}};
  ASSERT_OK(feed(0));
  db_->RowRevIndexSet(t_.ID, "r1", 7, false);
  ASSERT_OK_AND_ASSIGN(RevFeedPage p, feed(0));
  EXPECT_EQ(p.Rows, (std::vector<RevCandidate>{{"r2", 6, false}, {"r1", 7, false}}));
  EXPECT_EQ(p.Highest, 7);
  ASSERT_OK_AND_ASSIGN(p, feed(6));
  EXPECT_EQ(p.Rows, (std::vector<RevCandidate>{{"r1", 7, false}}));
  ASSERT_OK_AND_ASSIGN(p, feed(0, 6));
  EXPECT_EQ(p.Rows, (std::vector<RevCandidate>{{"r2", 6, false}}));
  // A set at or below the row's current revision changes nothing (no row answered twice).
  db_->RowRevIndexSet(t_.ID, "r1", 7, true);
  db_->RowRevIndexSet(t_.ID, "r2", 3, true);
  ASSERT_OK_AND_ASSIGN(p, feed(0));
  EXPECT_EQ(p.Rows, (std::vector<RevCandidate>{{"r2", 6, false}, {"r1", 7, false}}));
  ASSERT_OK_AND_ASSIGN(p, feed(0, kNoWatermark, 1));
  EXPECT_EQ(p.Rows.size(), 1u);
}

TEST_F(RowRevFeedTest, SetBeforeTheFirstFeedDoesNothingAndSeedFailureBuildsNothing) {
  db_->RowRevIndexSet(t_.ID, "r9", 9, false);
  auto bad = db_->RowRevFeed(t_.ID, []() -> Result<std::vector<RevCandidate>> { return Error::New("scan failed"); },
                             0, kNoWatermark, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "scan failed");
  seedRows = {{"r1", 1, false}};
  ASSERT_OK_AND_ASSIGN(RevFeedPage p, feed(0));
  EXPECT_EQ(p.Rows, (std::vector<RevCandidate>{{"r1", 1, false}}));
  // Many rewrites of one row compact the order list; the feed still answers the row once.
  for (int64_t r = 2; r < 200; r++) db_->RowRevIndexSet(t_.ID, "r1", r, r % 2 == 0);
  ASSERT_OK_AND_ASSIGN(p, feed(0));
  EXPECT_EQ(p.Rows, (std::vector<RevCandidate>{{"r1", 199, false}}));
  db_->RowRevIndexReset(t_.ID);
  seedRows = {{"r1", 300, true}};
  ASSERT_OK_AND_ASSIGN(p, feed(0));
  EXPECT_EQ(p.Rows, (std::vector<RevCandidate>{{"r1", 300, true}}));
}

}  // namespace
}  // namespace vorn::dbm
