// The time-series write: stamping and recording the rows of synced tables, the columns a
// write creates, the numbers and the lock given back on a failed append, the data notice of
// what was written, and a table dropped before the write.
#include <cerrno>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"
#include "fsutil/fsutil.h"
#include "testing/store/store.h"

namespace vorn::dbm {
namespace {

class TsWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = mustManager(root_.path);
    m_->SetBus(&bus_);
    ASSERT_TRUE(m_->Create("d").ok());
    db_ = *m_->Open("d");
    sub_ = bus_.Subscribe();
    ASSERT_TRUE(bus_.Listen(sub_.ID, bus::Data("d")).ok());
  }
  // A table with one float column x; a synced one gains v_seq on its first stamped write.
  catalog::Table table(const std::string& name, bool sync) {
    catalog::TableSpec spec;
    spec.Sync = sync;
    auto t = db_->Cat().CreateTableSpec(name, spec, {floatCol("x")});
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return *t;
  }
  // n rows of entity e at ts 1..n.
  static std::vector<record::RowDelta> rows(const catalog::Table& t, int n, const std::string& e = "e") {
    std::vector<record::RowDelta> out;
    for (int i = 1; i <= n; i++) out.push_back(testing::Row(t.ID, e, i, {testing::F64(t.Channel("x")->ID, i)}));
    return out;
  }
  Error write(const catalog::Table& t, std::vector<record::RowDelta>& batch) {
    auto w = TsWrite::Begin(*db_, t);
    if (!w.has_value()) return w.error();
    EXPECT_TRUE(w->held());
    Error err = w->Commit(batch);
    EXPECT_FALSE(w->held());
    return err;
  }
  // The index past cursor, which must not lie below its floor.
  std::vector<TsSeqEntry> indexed(uint32_t table, int64_t cursor = 0) {
    std::vector<TsSeqEntry> out;
    db_->TsSeqIndexPage(table, cursor, kNoWatermark, 100, out);
    return out;
  }
  // The payloads of the data notices until none arrives for a while (they are coalesced
  // for 250 ms).
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    bus::Event ev;
    while (sub_.Events->PopFor(ev, std::chrono::milliseconds(out.empty() ? 5000 : 1000))) out.push_back(ev.Payload);
    return out;
  }

  bus::Bus bus_;
  tempRoot root_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<DB> db_;
  bus::Subscription sub_;
};

TEST_F(TsWriteTest, StampsRecordsAndNotesASyncedBatch) {
  catalog::Table t = table("t", true);
  ASSERT_FALSE(t.Channel("v_seq").has_value());  // the copy predates the column
  std::vector<record::RowDelta> batch = rows(t, 3);
  Error err = write(t, batch);
  ASSERT_TRUE(err.ok()) << err.message();

  auto now = db_->Cat().TableByName("t");
  ASSERT_TRUE(now.has_value());
  auto seq = now->Channel("v_seq");
  ASSERT_TRUE(seq.has_value());
  EXPECT_TRUE(seq->Hidden);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(batch[i].Channels.size(), 2u);
    EXPECT_EQ(batch[i].Channels[1], (record::Channel{seq->ID, record::Value::OfI64(i + 1)}));
  }
  EXPECT_GT(now->SyncSeqFloor, 3);  // stored ahead of every number used
  EXPECT_EQ(db_->RowRevWatermark(t.ID), kNoWatermark);  // every number given back
  EXPECT_EQ(indexed(t.ID), (std::vector<TsSeqEntry>{{1, 1, "e"}, {2, 2, "e"}, {3, 3, "e"}}));
  EXPECT_EQ(notices(), (std::vector<std::string>{"{\"table\":\"t\",\"rows\":3}"}));
}

TEST_F(TsWriteTest, CreatesColumnsAndLeavesAnUnsyncedTableUnstamped) {
  catalog::Table t = table("u", false);
  auto w = TsWrite::Begin(*db_, t);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  for (NewColumn wait : {NewColumn::Saved, NewColumn::AsLogged}) {
    auto y = w->EnsureChannel(floatCol("y"), wait);  // made once, then found
    ASSERT_TRUE(y.has_value()) << y.error().message();
    EXPECT_EQ(y->Name, "y");
    EXPECT_EQ(db_->Cat().TableByName("u")->Channel("y")->ID, y->ID);
  }
  const uint32_t y = db_->Cat().TableByName("u")->Channel("y")->ID;
  std::vector<record::RowDelta> batch = rows(t, 2);
  for (auto& d : batch) d.Channels.push_back(testing::F64(y, 7));
  Error err = w->Commit(batch);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(w->held());

  for (const auto& d : batch) EXPECT_EQ(d.Channels.size(), 2u);
  EXPECT_FALSE(db_->Cat().TableByName("u")->Channel("v_seq").has_value());
  EXPECT_TRUE(indexed(t.ID).empty());
  EXPECT_EQ(notices(), (std::vector<std::string>{"{\"table\":\"u\",\"rows\":2}"}));
}

TEST_F(TsWriteTest, AFailedAppendGivesTheNumbersBackAndNotesNothing) {
  catalog::Table t = table("t", true);
  std::vector<record::RowDelta> bad = rows(t, 1, "");  // the store refuses an empty entity
  EXPECT_FALSE(write(t, bad).ok());
  EXPECT_EQ(db_->RowRevWatermark(t.ID), kNoWatermark);
  EXPECT_TRUE(indexed(t.ID).empty());

  // The lock was let go (a writer gets it) and number 1 is not handed out again.
  {
    auto excl = db_->LockTableWrite(t);
    ASSERT_TRUE(excl.has_value()) << excl.error().message();
  }
  std::vector<record::RowDelta> good = rows(t, 2);
  Error err = write(t, good);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(indexed(t.ID, 1), (std::vector<TsSeqEntry>{{2, 1, "e"}, {3, 2, "e"}}));
  EXPECT_EQ(notices(), (std::vector<std::string>{"{\"table\":\"t\",\"rows\":2}"}));
}

// A full disk fails the append; the error names the log file under the data root, not by the
// node's absolute path, and keeps its errno.
TEST_F(TsWriteTest, AFailedAppendNamesItsFileUnderTheDataRoot) {
  catalog::Table t = table("t", false);
  fsutil::ScopedFaultHook full([](fsutil::Op op, std::string_view path) {
    if (op == fsutil::Op::Write && path.find("/wal/") != std::string_view::npos) return fsutil::Fault::Sys(ENOSPC);
    return fsutil::Fault{};
  });
  std::vector<record::RowDelta> batch = rows(t, 3);
  Error err = write(t, batch);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Errno(), ENOSPC) << err.message();
  EXPECT_EQ(err.message().find(root_.path), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("dbs/d/wal/"), std::string::npos) << err.message();
}

TEST_F(TsWriteTest, RefusesATableDroppedBeforeTheWrite) {
  catalog::Table t = table("t", false);
  ASSERT_TRUE(db_->Cat().DropTable("t").has_value());
  auto w = TsWrite::Begin(*db_, t);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrTableDropped)) << w.error().message();
}

}  // namespace
}  // namespace vorn::dbm
