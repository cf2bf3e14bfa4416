// A database dropped and made again under its name: its rows tables start above every row
// revision the dropped database handed out, whether it was open at the drop or not, across
// restarts, and whatever the new tables are called.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dbm/unique_testing.h"

namespace vorn::dbm {
namespace {

namespace fs = std::filesystem;

class RevFloorTest : public rowsFixture {
 protected:
  void restartManager() {
    db_.reset();
    ASSERT_OK(m_->Close());
    m_.reset();
    m_ = mustManager(root_.path);
  }
};

TEST_F(RevFloorTest, RowsTablesOfADatabaseMadeAgainNumberAboveTheDroppedOne) {
  struct scenario {
    const char* name;
    bool closedAtDrop;      // the rows must be read from the dropped database's files
    bool restartAfterDrop;  // the floor must come from rev-floors.json
    bool drawnOnly;         // the highest revision was drawn by the counter, never stored
  };
  const scenario cases[] = {
      {"open at drop", false, false, false},
      {"open at drop, restart", false, true, false},
      {"closed at drop", true, false, false},
      {"closed at drop, restart", true, true, false},
      {"drawn but not stored", false, true, true},
  };
  int n = 0;
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "db" + std::to_string(n++);
    ASSERT_OK(m_->Create(name));
    ASSERT_OK_AND_ASSIGN(db_, m_->Open(name));
    makeTable({}, "notes");
    ASSERT_OK(append({{"r1", {cell("email", "a")}}, {"r2", {cell("email", "b")}}}));
    ASSERT_OK(append({{"r1", {cell("email", "c")}}}));
    int64_t top = rev_;
    if (c.drawnOnly) {
      ASSERT_OK_AND_ASSIGN(DrawnRev d, db_->NextRowRev(t_.ID, [&]() -> Result<int64_t> { return rev_; }));
      top = d.Rev;
      EXPECT_GT(top, rev_);
    }
    if (c.closedAtDrop) restartManager();
    ASSERT_OK(m_->Drop(name));
    db_.reset();
    if (c.restartAfterDrop) restartManager();

    ASSERT_OK(m_->Create(name));
    ASSERT_OK_AND_ASSIGN(db_, m_->Open(name));
    for (const char* table : {"notes", "other"}) {
      makeTable({}, table);
      EXPECT_GT(t_.VacuumRev, top) << table;
    }
    restartManager();  // the new tables keep their horizons in their own catalog
    ASSERT_OK_AND_ASSIGN(db_, m_->Open(name));
    EXPECT_GT(db_->Cat().TableByName("other")->VacuumRev, top);
  }
}

TEST_F(RevFloorTest, ADatabaseWithoutRowsRevisionsLeavesNoFloor) {
  ASSERT_OK(m_->Create("plain"));
  ASSERT_OK_AND_ASSIGN(db_, m_->Open("plain"));
  makeTable({}, "empty");  // a rows table that never handed out a revision
  ASSERT_OK(m_->Drop("plain"));
  db_.reset();
  EXPECT_FALSE(fs::exists(root_.path + "/rev-floors.json"));
  ASSERT_OK(m_->Create("plain"));
  ASSERT_OK_AND_ASSIGN(db_, m_->Open("plain"));
  makeTable({}, "empty");
  EXPECT_EQ(t_.VacuumRev, 0);
}

TEST_F(RevFloorTest, AMalformedFloorFileIsRefusedAtStart) {
  db_.reset();
  ASSERT_OK(m_->Close());
  m_.reset();
  for (const char* text : {"[1]", "{\"d\": \"7\"}", "{\"d\": -1}", "{"}) {
    SCOPED_TRACE(text);
    writeAll(root_.path + "/rev-floors.json", text);
    auto m = NewManager(root_.path, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message().find("rev-floors.json"), std::string::npos) << m.error().message();
  }
}

}  // namespace
}  // namespace vorn::dbm
