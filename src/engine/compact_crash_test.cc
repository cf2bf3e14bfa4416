// A compaction killed at each of its steps (a forked child ends itself with SIGKILL there):
// the reopened store holds every row exactly once, either as the inputs or as the new part,
// and its reads equal the model. Also the record of replaced inputs at open, which removes an
// input only while its files are the ones recorded.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fsutil/fsutil.h"

#include "engine/read_testing.h"

namespace vorn::engine::readtest {

namespace {

constexpr uint32_t kMut = 1, kTS = 2;

std::vector<storedRow> sorted(std::vector<storedRow> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct crashCase {
  const char* name;
  uint32_t table;
  const char* step;  // where the child dies
  bool replaced;     // the new part is complete: the inputs are gone after the reopen
};

TEST(CompactCrash, KilledAtEveryStepNeverLosesOrDuplicatesRows) {
  const std::vector<crashCase> cases = {
      {"runs, before the new pack is renamed into place", kMut, "hinted", false},
      {"runs, new run durable, before the swap", kMut, "written", true},
      {"runs, after the swap, before the inputs are deleted", kMut, "swapped", true},
      {"packs, before the new pack is renamed into place", kTS, "hinted", false},
      {"packs, new pack durable, before the swap", kTS, "written", true},
      {"packs, after the swap, before the inputs are deleted", kTS, "swapped", true},
  };
  for (const crashCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto schema = std::make_shared<schemaSource>();
    schema->Set(kMut, true, {{1, record::KindF64}});
    schema->Set(kTS, false, {{1, record::KindF64}});
    Options o;
    o.Dir = tmp.path() + "/db";
    const int folds = c.table == kMut ? 5 : 7;  // one short of the trigger
    auto batch = [&](int f) {
      std::vector<RowDelta> rows;
      for (int e = 0; e < 50; e++) {
        // Entities overwritten across folds (runs) and repeated samples (packs).
        rows.push_back(Row(c.table, vorn::testing::EntityName((e * 3 + f) % 60), 100 + (e % 7) + f % 2,
                           {F64(1, (e + f) % 5)}));
      }
      return rows;
    };
    std::vector<storedRow> after;
    std::map<std::string, Sample> latest;
    {
      // The directory the child starts from: folds one short of the trigger, and one more
      // batch in the log that the child's merge folds before the pass compacts.
      auto s = Store::Open(o, schema);
      ASSERT_OK(s);
      for (int f = 0; f <= folds; f++) {
        ASSERT_OK((*s)->AppendBatch(batch(f)));
        if (f < folds) {
          ASSERT_OK((*s)->MergeNow());
        }
      }
      ASSERT_OK((*s)->Close());
    }
    {
      // The uninterrupted outcome, from a copy of that directory.
      Options oc = o;
      oc.Dir = tmp.path() + "/copy";
      fs::copy(o.Dir, oc.Dir, fs::copy_options::recursive);
      auto s = Store::Open(oc, schema);
      ASSERT_OK(s);
      ASSERT_OK((*s)->MergeNow());
      ASSERT_EQ(StoreAccess::partitions(**s, c.table).size(), 1u);
      after = sorted(StoreAccess::readAll(**s, c.table, false));
      auto l = (*s)->LatestByEntity(c.table, 1);
      ASSERT_OK(l);
      latest.insert(l->begin(), l->end());
      ASSERT_OK((*s)->Close());
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(o, schema);
      if (!s.has_value()) _exit(2);
      StoreAccess::setCompactHook(**s, [&](std::string_view step) {
        if (step == c.step) raise(SIGKILL);
      });
      (void)(*s)->MergeNow();
      _exit(3);  // the compaction never reached the step
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    std::vector<storedRow> got = sorted(StoreAccess::readAll(**s, c.table, false));
    if (c.replaced) {
      EXPECT_EQ(StoreAccess::partitions(**s, c.table).size(), 1u);
      EXPECT_EQ(got, after) << "rows lost or stored twice";
    } else {
      EXPECT_GT(StoreAccess::partitions(**s, c.table).size(), 1u);  // the inputs, as they were
    }
    auto l = (*s)->LatestByEntity(c.table, 1);
    ASSERT_OK(l);
    EXPECT_EQ(l->size(), latest.size());
    for (const auto& [e, x] : latest) {
      auto it = l->find(e);
      ASSERT_NE(it, l->end()) << e;
      EXPECT_EQ(it->second.TS, x.TS) << e;
      EXPECT_EQ(it->second.Val.F64, x.Val.F64) << e;
    }
    // A later pass finishes the job: the same rows as an uninterrupted compaction.
    ASSERT_OK((*s)->MergeNow());
    (*s)->CompactNow();
    EXPECT_EQ(sorted(StoreAccess::readAll(**s, c.table, false)), after);
    ASSERT_OK((*s)->Close());
  }
}

}  // namespace
}  // namespace vorn::engine::readtest

namespace vorn::engine::readtest {
namespace {

// The record of replaced inputs at open: an input goes only while its files are the ones
// recorded and the replacing part is complete; the record itself goes either way.
TEST(CompactHint, RemovesOnlyInputsWithTheRecordedFiles) {
  struct hintCase {
    const char* name;
    std::function<void(const std::string& db)> after;  // change made after the record
    bool inputRemoved;
  };
  const std::vector<hintCase> cases = {
      {"the recorded files", [](const std::string&) {}, true},
      {"the input id names a new file",
       [](const std::string& db) {
         fs::remove_all(db + "/data/t1/p3");
         writePack(db, 1, 3, {{1, {packRow{"new", 9, Value::OfF64(9)}}}});
       },
       false},
      {"the replacing part never completed",
       [](const std::string& db) { fs::remove(db + "/data/t1/p100000/pack.seg"); }, false},
  };
  for (const hintCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string db = tmp.path() + "/db";
    auto schema = std::make_shared<schemaSource>();
    schema->Set(1, true, {{1, record::KindF64}});
    writePack(db, 1, 3, {{1, {packRow{"e", 5, Value::OfF64(1)}}}});
    writePack(db, 1, 100000, {{1, {packRow{"e", 5, Value::OfF64(1)}}}});
    auto id = fsutil::StatIdentity(db + "/data/t1/p3/pack.seg");
    ASSERT_OK(id);
    vorn::testing::WriteBytes(db + "/data/t1/p100000/inputs.json",
                              fmt::format(R"({{"inputs":[{{"part":3,"files":[{{"name":"pack.seg","ino":{},"size":{},"mtime_ns":{}}}]}}]}})",
                                          id->Ino, id->Size, id->MtimeNs));
    c.after(db);
    Options o;
    o.Dir = db;
    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    std::vector<int64_t> parts = StoreAccess::partitions(**s, 1);
    EXPECT_EQ(std::find(parts.begin(), parts.end(), 3) == parts.end(), c.inputRemoved);
    EXPECT_EQ(fs::exists(db + "/data/t1/p3"), !c.inputRemoved);
    EXPECT_FALSE(fs::exists(db + "/data/t1/p100000/inputs.json"));
    ASSERT_OK((*s)->Close());
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
