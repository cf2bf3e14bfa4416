/*
 * Drives a revision journal through load, record and list calls and checks what it keeps in memory
 * against the JSON file it writes. Each test works in its own temporary directory, so the first
 * load finds no file and yields an empty journal. Tests then record entries, and several load the
 * same path a second time to prove that the file alone carries the state. Others feed the loader
 * hand-written files, make fsync fail, or record from several threads at once.
 */
#include "revision/revision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "testing/testing.h"

namespace vorn::revision {
namespace {

class JournalTest : public ::testing::Test {
 protected:
  // A failed load is reported as a non-fatal failure and gives null, so a test that goes on to use
  // the journal asserts the pointer first.
  std::unique_ptr<Journal> load() {
    auto j = Journal::Load(path_);
    EXPECT_OK(j);
    return j ? std::move(*j) : nullptr;
  }
  // AppliedAt is not set here, which leaves the journal to stamp the time when it records the
  // entry.
  static Entry rev(int n, std::string script, std::string hash, bool down = false) {
    Entry e;
    e.Revision = n;
    e.Script = std::move(script);
    e.Hash = std::move(hash);
    e.Down = down;
    e.AppliedBy = "alice";
    return e;
  }
  vorn::testing::TempDir tmp_{"revision_test"};
  // Built from tmp_, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string path_ = tmp_.File("revisions.json");
};

// The steps share one journal and depend on their order. 1/a is applied with h1, rolled back, then
// applied with h2, which is why the fourth step is refused with h2 in its message and not h1.
TEST_F(JournalTest, ApplyRollbackRules) {
  auto j = load();
  ASSERT_TRUE(j);
  struct Step {
    Entry e;
    std::string err;  // empty: success
  } steps[] = {
      {rev(1, "a", "h1"), ""},
      {rev(1, "a", "h1", true), ""},
      {rev(1, "a", "h2"), ""},  // rolled back earlier: may be applied again with any hash
      {rev(1, "a", "h3"), "revision: 1/a is already applied (hash h2)"},
      {rev(2, "b", "x", true), "revision: 2/b is not applied — nothing to roll back"},
      {rev(1, "a", "other", true), "revision: down hash does not match the applied 1/a"},
      {rev(1, "b", "h9"), ""},  // same number, another script: an independent revision
      {rev(1, "A", "h9"), ""},  // names compare byte for byte
      {rev(0, "a", "h"), "revision: revision numbers start at 1"},
      {rev(-4, "a", "h"), "revision: revision numbers start at 1"},
      {rev(3, "", "h"), "revision: SCRIPT and HASH are required"},
      {rev(3, "c", ""), "revision: SCRIPT and HASH are required"},
  };
  // Successful steps so far. A rollback adds an entry instead of removing the one it undoes, so
  // the list has 2 entries after the second step and 5 at the end, while the seven refused steps
  // add none.
  size_t want = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.e.Script + "/" + s.e.Hash);
    Error err = j->Record(s.e);
    EXPECT_EQ(err.message(), s.err);
    if (s.err.empty()) want++;
    EXPECT_EQ(j->List().size(), want);  // validation errors change nothing
  }
  std::vector<Entry> list = j->List();
  // Entry 1 is the second step, the rollback of 1/a; entries stay in the order they were recorded.
  EXPECT_TRUE(list[1].Down);
  // The bound requires milliseconds: a clock in seconds gives a ten-digit number and fails here.
  EXPECT_GT(list[0].AppliedAt, 1'600'000'000'000);
  // What was saved loads back the same.
  auto again = load();
  ASSERT_TRUE(again);
  std::vector<Entry> reloaded = again->List();
  ASSERT_EQ(reloaded.size(), list.size());
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ(reloaded[i].Revision, list[i].Revision);
    EXPECT_EQ(reloaded[i].Script, list[i].Script);
    EXPECT_EQ(reloaded[i].Hash, list[i].Hash);
    EXPECT_EQ(reloaded[i].Down, list[i].Down);
    EXPECT_EQ(reloaded[i].AppliedAt, list[i].AppliedAt);
    EXPECT_EQ(reloaded[i].AppliedBy, list[i].AppliedBy);
  }
  // The reloaded journal must work out from the file that the last entry for 1/a is the apply with
  // h2, so a further apply is refused just as before the reload.
  EXPECT_EQ(again->Record(rev(1, "a", "h4")).message(), "revision: 1/a is already applied (hash h2)");
}

// Pins the file byte for byte: two-space indent, fixed key order, no newline at the end, angle
// brackets written as unicode escapes, and "down" and "note" left out when false or empty.
TEST_F(JournalTest, FileLayout) {
  auto j = load();
  ASSERT_TRUE(j);
  Entry manual;
  manual.Revision = 7;  // forced to 0
  manual.Down = true;   // forced to false
  manual.Script = "CREATE TABLE <t>";
  manual.AppliedAt = 1766131445123;
  manual.AppliedBy = "bob";
  ASSERT_OK(j->RecordManual(manual));
  Entry down = rev(1, "a", "h");
  ASSERT_OK(j->Record(down));
  down.Down = true;
  down.Note = "undo";
  // A time set by the caller is kept, so 5 appears in the file. The apply before it had none, so
  // its stamped time is taken from the list to build the expected text.
  down.AppliedAt = 5;
  ASSERT_OK(j->Record(down));
  std::vector<Entry> list = j->List();
  EXPECT_EQ(vorn::testing::ReadBytes(path_),
            "[\n"
            "  {\n"
            "    \"revision\": 0,\n"
            "    \"script\": \"CREATE TABLE \\u003ct\\u003e\",\n"
            "    \"hash\": \"\",\n"
            "    \"applied_at\": 1766131445123,\n"
            "    \"applied_by\": \"bob\"\n"
            "  },\n"
            "  {\n"
            "    \"revision\": 1,\n"
            "    \"script\": \"a\",\n"
            "    \"hash\": \"h\",\n"
            "    \"applied_at\": " + std::to_string(list[1].AppliedAt) + ",\n"
            "    \"applied_by\": \"alice\"\n"
            "  },\n"
            "  {\n"
            "    \"revision\": 1,\n"
            "    \"script\": \"a\",\n"
            "    \"hash\": \"h\",\n"
            "    \"down\": true,\n"
            "    \"note\": \"undo\",\n"
            "    \"applied_at\": 5,\n"
            "    \"applied_by\": \"alice\"\n"
            "  }\n"
            "]");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Entry empty;
  EXPECT_EQ(j->RecordManual(empty).message(), "revision: a manual entry needs its statement text");
}

TEST_F(JournalTest, LoadForms) {
  // An empty array and a bare null both load as no entries, but a file of zero bytes is an error.
  // The out-of-range number is 2^32, one more than 32 bits can hold.
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    size_t entries;
    bool fails;
  } cases[] = {
      {"missing file", nullptr, 0, false},
      {"empty array", "[]", 0, false},
      {"null", "null", 0, false},
      {"unknown keys ignored", R"([{"revision":2,"script":"s","hash":"h","x":[1]}])", 1, false},
      {"empty file", "", 0, true},
      {"not JSON", "[{", 0, true},
      {"object", "{}", 0, true},
      {"wrong type", R"([{"revision":"2"}])", 0, true},
      {"fraction", R"([{"revision":1.5}])", 0, true},
      {"out of range", R"([{"revision":4294967296}])", 0, true},
      {"element not an object", "[1]", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so that a case with null text really has no file. The
    // result is ignored because there may be nothing to remove.
    std::remove(path_.c_str());
    if (c.text) vorn::testing::WriteBytes(path_, c.text);
    auto j = Journal::Load(path_);
    if (c.fails) {
      ASSERT_FALSE(j.has_value());
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the prefix.
      EXPECT_EQ(j.error().message().rfind("revision: ", 0), 0u) << j.error().message();
      continue;
    }
    ASSERT_OK(j);
    EXPECT_EQ((*j)->List().size(), c.entries);
  }
  // A read failure other than a missing file comes back as it is.
  auto dir = Journal::Load(tmp_.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Errno(), EISDIR);
  EXPECT_NE(dir.error().message().rfind("revision: ", 0), 0u);
}

TEST_F(JournalTest, FailedSaveKeepsNothing) {
  auto j = load();
  ASSERT_TRUE(j);
  ASSERT_OK(j->Record(rev(1, "a", "h1")));
  const std::string before = vorn::testing::ReadBytes(path_);
  {
    // The fault is confined to this block, since the retry further down needs a working fsync.
    vorn::testing::FsyncFault fault(EIO);
    EXPECT_FALSE(j->Record(rev(2, "b", "h2")).ok());
    EXPECT_FALSE(j->RecordManual(rev(0, "ALTER TABLE t", "")).ok());
  }
  EXPECT_EQ(j->List().size(), 1u);
  // Identical bytes mean that a save must not touch the existing file before its fsync has
  // succeeded.
  EXPECT_EQ(vorn::testing::ReadBytes(path_), before);
  // The failed apply was not recorded, so it can be retried.
  ASSERT_OK(j->Record(rev(2, "b", "h2")));
  EXPECT_EQ(load()->List().size(), 2u);
}

TEST_F(JournalTest, ConcurrentRecordsAllReachTheFile) {
  auto j = load();
  ASSERT_TRUE(j);
  constexpr int kThreads = 4, kPer = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop changes it. It gives each thread a
    // script name of its own, so the same revisions 1 to 25 never clash and all 100 records must
    // succeed.
    ts.emplace_back([&, t] {
      for (int i = 1; i <= kPer; i++) {
        EXPECT_OK(j->Record(rev(i, "s" + std::to_string(t), "h")));
        (void)j->List();
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<Entry> mem = j->List();
  std::vector<Entry> disk = load()->List();
  ASSERT_EQ(mem.size(), size_t(kThreads * kPer));
  ASSERT_EQ(disk.size(), mem.size());
  // Threads may interleave in any order, but the file must hold the same order as memory.
  for (size_t i = 0; i < mem.size(); i++) {
    EXPECT_EQ(disk[i].Script, mem[i].Script);
    EXPECT_EQ(disk[i].Revision, mem[i].Revision);
  }
}

}  // namespace
}  // namespace vorn::revision
