// A unique key across a crash with a fold between the append and the Commit: a forked child
// writes a row, lets a fold run before it commits the row's key and is killed; the reopened
// database must still refuse the key. Without the fold barrier the fold moves the row into a
// pack before its key reaches a run, and recovery (which redoes unmerged rows only) loses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dbm/unique_testing.h"

namespace vorn::dbm {
namespace {

class UniqueCrashTest : public rowsFixture {
 protected:
  void SetUp() override {}  // the child opens the root; the parent only after it died

  // In a child: one committed key in a run (so the restart recovers), then row A with key
  // "a" appended, a fold in another thread, the Commit, and SIGKILL. Returns the child's
  // wait status.
  int crashChild(bool barrier) {
    pid_t pid = fork();
    if (pid == 0) {
      open();
      makeTable({uniqueOn("u", {"email"})});
      DBTesting::setFoldBarrierOff(*db_, !barrier);
      if (!insert("X", {cell("email", "x")}).ok() || !db_->FlushUniqueAll().ok()) _exit(2);
      UniqueTxn tx = db_->BeginUniqueTxn();
      std::vector<record::Channel> row{cell("email", "a")};
      if (!tx.Enroll(t_).ok() || !tx.StageInsert(t_.ID, "A", row).ok() || !append({{"A", row}}).ok()) _exit(3);
      int64_t waits = DBTesting::foldWaits(*db_);
      std::thread fold([&] { (void)db_->Store().MergeNow(); });
      if (barrier) {
        // The fold reaches the barrier and waits there for this writer's Commit.
        while (DBTesting::foldWaits(*db_) == waits) std::this_thread::yield();
      } else {
        fold.join();  // the fold completes between the append and the Commit
      }
      tx.Commit(rev_);
      if (fold.joinable()) fold.join();
      raise(SIGKILL);
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(UniqueCrashTest, FoldBeforeCommitKeepsTheKeyAcrossAKill) {
  int status = crashChild(true);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  open();
  t_ = *db_->Cat().TableByName("people");
  Error err = insert("B", {cell("email", "a")});
  EXPECT_TRUE(err.Is(ErrUniqueViolation)) << err.message();
  EXPECT_TRUE(insert("C", {cell("email", "x")}).Is(ErrUniqueViolation));
}

TEST_F(UniqueCrashTest, WithoutTheBarrierTheKeyIsLost) {
  int status = crashChild(false);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  open();
  t_ = *db_->Cat().TableByName("people");
  // The fault the barrier prevents: the duplicate goes through.
  EXPECT_OK(insert("B", {cell("email", "a")}));
}

// A crash between a key's commit and its row's durability, either way round. A key in a run
// whose row never became durable (the commit and a flush ran before the log's fsync, as for a
// write whose lock was let go before it; then the crash lost the row) must not refuse a later
// insert of the value; a durable row whose key reached no run must still refuse a duplicate.
TEST_F(UniqueCrashTest, KeyAndRowOutOfStepAtTheCrash) {
  struct crashCase {
    const char* table;
    bool rowDurable;   // row A with email "a" reached the log
    bool keyInARun;    // A's key was committed and flushed to a run
    bool aRefusedAfter;  // a new row with email "a" is refused after the restart
  };
  for (const crashCase& c : {
           crashCase{"key_flushed_row_lost", false, true, false},
           crashCase{"row_durable_key_never_committed", true, false, true},
           crashCase{"row_durable_key_flushed", true, true, true},
       }) {
    SCOPED_TRACE(c.table);
    rev_ = 0;
    pid_t pid = fork();
    if (pid == 0) {
      open();
      makeTable({uniqueOn(std::string(c.table) + "_u", {"email"})}, c.table);
      if (!insert("X", {cell("email", "x")}).ok() || !db_->FlushUniqueAll().ok()) _exit(2);
      UniqueTxn tx = db_->BeginUniqueTxn();
      std::vector<record::Channel> row{cell("email", "a")};
      if (!tx.Enroll(t_).ok() || !tx.StageInsert(t_.ID, "A", row).ok()) _exit(3);
      if (c.rowDurable && !append({{"A", row}}).ok()) _exit(4);
      if (c.keyInARun) {
        tx.Commit(rev_ + 1);
        if (!db_->FlushUniqueAll().ok()) _exit(5);
      }
      raise(SIGKILL);
      _exit(6);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    open();
    t_ = *db_->Cat().TableByName(c.table);
    rev_ = 10;
    Error b = insert("B", {cell("email", "a")});
    if (c.aRefusedAfter) {
      EXPECT_TRUE(b.Is(ErrUniqueViolation)) << b.message();
    } else {
      EXPECT_OK(b);
    }
    // Whoever holds "a" now, nobody else gets it: no duplicate, also after a clean restart.
    EXPECT_TRUE(insert("C", {cell("email", "a")}).Is(ErrUniqueViolation));
    EXPECT_TRUE(insert("D", {cell("email", "x")}).Is(ErrUniqueViolation));
    reopen();
    EXPECT_TRUE(insert("E", {cell("email", "a")}).Is(ErrUniqueViolation));
    db_.reset();
    ASSERT_OK(m_->Close());
    m_.reset();
  }
}

// Key changes that reached the index only in memory before a SIGKILL, then a fold before the
// table is used again: the store folds replayed rows as soon as it opens (its worker is kicked
// from within Open), and any other fold may come first as well. Recovery rebuilds the lost
// deltas from the unmerged rows, so the fold must not move those rows out of its sight before
// their keys are back in a run.
class FoldAfterRestartTest : public rowsFixture {
 public:
  using rowsFixture::cell;
  using rowsFixture::insert;

  struct crashCase {
    const char* name;
    // The committed writes after "a" (row A) and "b" (row B) reached a run.
    std::function<Error(FoldAfterRestartTest&)> writes;
    std::vector<std::pair<std::string, std::string>> owners;  // key -> owning row after the restart
    std::vector<std::string> free;                            // keys nobody owns
  };

  Error update(const std::string& id, const std::string& from, const std::string& to) {
    UniqueTxn tx = db_->BeginUniqueTxn();
    RETURN_IF_ERROR(tx.Enroll(t_));
    std::vector<record::Channel> before{cell("email", from)}, after{cell("email", to)};
    RETURN_IF_ERROR(tx.StageUpdate(t_.ID, id, before, after));
    RETURN_IF_ERROR(append({{id, after}}));
    tx.Commit(rev_);
    return {};
  }
  Error remove(const std::string& id, const std::string& email) {
    UniqueTxn tx = db_->BeginUniqueTxn();
    RETURN_IF_ERROR(tx.Enroll(t_));
    std::vector<record::Channel> cells{cell("email", email)};
    RETURN_IF_ERROR(tx.StageDeleteKeys(t_.ID, id, cells));
    RETURN_IF_ERROR(append({{id, {deleted(true)}}}));
    tx.Commit(rev_);
    return {};
  }

 protected:
  void SetUp() override {}

  // In a child: A and B with their keys in a run, then c.writes, committed and in memory
  // only, then SIGKILL.
  void crash(const crashCase& c, const std::string& table) {
    pid_t pid = fork();
    if (pid == 0) {
      open();
      makeTable({uniqueOn(table + "_u", {"email"})}, table);
      if (!insert("A", {cell("email", "a")}).ok() || !insert("B", {cell("email", "b")}).ok() ||
          !db_->FlushUniqueAll().ok()) {
        _exit(2);
      }
      if (!c.writes(*this).ok()) _exit(4);
      raise(SIGKILL);
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  size_t unmerged() { return db_->Store().UnmergedLatest(t_.ID, col("email")).size(); }

  void expectKeys(const crashCase& c) {
    for (const auto& [key, id] : c.owners) {
      ASSERT_OK_AND_ASSIGN(auto hit, db_->UniqueLookup(t_, "email", record::Value::OfString(key)));
      EXPECT_TRUE(hit.Found) << key;
      EXPECT_EQ(hit.Entity, id) << key;
      EXPECT_TRUE(insert("N" + key, {cell("email", key)}).Is(ErrUniqueViolation)) << key;
    }
    for (const std::string& key : c.free) {
      ASSERT_OK_AND_ASSIGN(auto hit, db_->UniqueLookup(t_, "email", record::Value::OfString(key)));
      EXPECT_FALSE(hit.Found) << key << " owned by " << hit.Entity;
    }
  }
};

TEST_F(FoldAfterRestartTest, ReplayedKeyChangesSurviveTheFirstFold) {
  // Keys a deleted row gave up and other rows took, many of them: recovery meets each deleted
  // row and each new owner in hash order.
  crashCase retaken{"deleted rows' keys taken by other rows",
                    [](FoldAfterRestartTest& f) -> Error {
                      for (int i = 0; i < 20; i++) {
                        RETURN_IF_ERROR(f.insert(fmt::format("D{}", i), {f.cell("email", fmt::format("k{}", i))}));
                      }
                      for (int i = 0; i < 20; i++) {
                        RETURN_IF_ERROR(f.remove(fmt::format("D{}", i), fmt::format("k{}", i)));
                        RETURN_IF_ERROR(f.insert(fmt::format("E{}", i), {f.cell("email", fmt::format("k{}", i))}));
                      }
                      return {};
                    },
                    {{"a", "A"}, {"b", "B"}},
                    {}};
  for (int i = 0; i < 20; i++) retaken.owners.emplace_back(fmt::format("k{}", i), fmt::format("E{}", i));
  const std::vector<crashCase> cases = {
      {"insert", [](FoldAfterRestartTest& f) { return f.insert("C", {f.cell("email", "c")}); },
       {{"a", "A"}, {"b", "B"}, {"c", "C"}}, {}},
      {"update moves a key", [](FoldAfterRestartTest& f) { return f.update("A", "a", "moved"); },
       {{"moved", "A"}, {"b", "B"}}, {"a"}},
      {"delete, then another row takes the key",
       [](FoldAfterRestartTest& f) -> Error {
         RETURN_IF_ERROR(f.remove("A", "a"));
         return f.insert("C", {f.cell("email", "a")});
       },
       {{"a", "C"}, {"b", "B"}}, {}},
      {"two rows swap keys through a third value",
       [](FoldAfterRestartTest& f) -> Error {
         RETURN_IF_ERROR(f.update("B", "b", "c"));
         return f.update("A", "a", "b");
       },
       {{"b", "A"}, {"c", "B"}}, {"a"}},
      retaken,
  };
  // The fold the store's worker runs as soon as it opens, or one a caller runs before the
  // table's first use.
  int n = 0;
  for (bool kickedAtOpen : {true, false}) {
    for (const crashCase& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, kickedAtOpen ? "fold kicked at open" : "fold before first use"));
      const std::string table = fmt::format("t{}", n++);
      rev_ = 0;
      ASSERT_NO_FATAL_FAILURE(crash(c, table));
      engine::Options opts;
      if (kickedAtOpen) opts.MergeEvery = std::chrono::hours(1);  // a worker, never ticking here
      open(opts);
      t_ = *db_->Cat().TableByName(table);
      rev_ = 100;
      if (kickedAtOpen) {
        // Waits for the kicked fold, touching nothing of the table's unique state.
        for (int i = 0; unmerged() != 0; i++) {
          ASSERT_LT(i, 60000) << "the fold kicked at open never ended";
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } else {
        ASSERT_GT(unmerged(), 0u);
        ASSERT_OK(db_->Store().MergeNow());
        ASSERT_EQ(unmerged(), 0u);
      }
      expectKeys(c);
      // And once more after a clean restart and a crash-free recovery.
      reopen();
      expectKeys(c);
      db_.reset();
      ASSERT_OK(m_->Close());
      m_.reset();
    }
  }
}

// A directory written before the seeded mark existed may miss the key of a folded row (what a
// fold that beat recovery after a crash left): without the mark the index is seeded again.
TEST_F(FoldAfterRestartTest, IndexWithoutTheSeededMarkIsSeededAgain) {
  open();
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(insert("A", {cell("email", "a")}));
  ASSERT_OK(db_->FlushUniqueAll());
  // B is folded while its key is in no run.
  ASSERT_OK(append({{"B", {cell("email", "b")}}}));
  ASSERT_OK(db_->Store().MergeNow());
  const std::string mark = fmt::format("{}/dbs/d/unique/t{}/seeded", root_.path, t_.ID);
  ASSERT_EQ(testing::ReadBytes(mark), "seeded 1\n");
  auto owner = [&](const char* key) -> std::string {
    auto hit = db_->UniqueLookup(t_, "email", record::Value::OfString(key));
    EXPECT_OK(hit);
    return hit.has_value() && hit->Found ? hit->Entity : "";
  };
  // With the mark the runs are trusted and recovery redoes only unmerged rows: the damage
  // shows (this is what the test's directory holds).
  reopen();
  EXPECT_EQ(owner("b"), "");
  EXPECT_EQ(owner("a"), "A");
  // Without it, as in a directory of the earlier layout, the index is seeded from the rows.
  db_.reset();
  ASSERT_OK(m_->Close());
  m_.reset();
  ASSERT_EQ(::unlink(mark.c_str()), 0);
  open();
  ASSERT_OK_AND_ASSIGN(auto hit, db_->UniqueLookup(t_, "email", record::Value::OfString("b")));
  EXPECT_TRUE(hit.Found);
  EXPECT_EQ(hit.Entity, "B");
  EXPECT_EQ(hit.SeedRows, 2);
  EXPECT_TRUE(insert("C", {cell("email", "b")}).Is(ErrUniqueViolation));
  EXPECT_EQ(testing::ReadBytes(mark), "seeded 1\n");
  // The seed's runs are trusted from now on: the next opening recovers.
  reopen();
  ASSERT_OK_AND_ASSIGN(hit, db_->UniqueLookup(t_, "email", record::Value::OfString("b")));
  EXPECT_EQ(hit.Entity, "B");
  EXPECT_EQ(hit.SeedRows, 0);
}

}  // namespace
}  // namespace vorn::dbm
