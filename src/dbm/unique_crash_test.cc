// A unique key across a crash with a fold between the append and the Commit: a forked child
// writes a row, lets a fold run before it commits the row's key and is killed; the reopened
// database must still refuse the key. Without the fold barrier the fold moves the row into a
// pack before its key reaches a run, and recovery (which redoes unmerged rows only) loses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace vorn::dbm
