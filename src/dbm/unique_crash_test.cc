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

}  // namespace
}  // namespace vorn::dbm
