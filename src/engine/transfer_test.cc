// Whole segment files in and out of a table: extracting one channel of a part, attaching a
// staging directory as a new part (refusing files of another table, channel or kind, and
// damaged ones, before anything moves), and detaching it under a held read view.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/engine_testing.h"
#include "fsutil/fsutil.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using vorn::testing::MakeRows;
using vorn::testing::SegmentImage;

constexpr uint32_t kT = 4;
constexpr int64_t kPart = AttachPartBase + 7;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = std::make_shared<testSchema>();
    schema->Set(kT, true, {{3, record::KindF64}, {7, record::KindI64}, {9, record::KindString}});
    Options o;
    o.Dir = dir.path() + "/db";
    ASSERT_OK_AND_ASSIGN(st, Store::Open(o, schema));
    staging = dir.path() + "/staging";
    fs::create_directories(staging);
  }
  void TearDown() override {
    if (st) {
      EXPECT_OK(st->Close());
    }
  }
  std::string partDir(int64_t part) const { return fmt::format("{}/db/data/t{}/p{}", dir.path(), kT, part); }
  void stage(const std::string& name, segment::Meta meta, int entities = 3) {
    ASSERT_OK(fsutil::WriteFileSync(staging + "/" + name, SegmentImage(meta, MakeRows(meta.Kind, entities, 4), 4),
                                    0644));
  }
  std::vector<std::string> stagedNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(staging)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::shared_ptr<testSchema> schema;
  std::unique_ptr<Store> st;
  std::string staging;
};

TEST_F(TransferTest, AttachTakesTheChannelFilesAndLeavesTheRest) {
  stage("c3.seg", {kT, 3, record::KindF64});
  stage("c7.seg", {kT, 7, record::KindI64});
  ASSERT_OK(fsutil::WriteFileSync(staging + "/manifest.json", "{}", 0644));
  ASSERT_OK(st->AttachPartitionDir(kT, kPart, staging));

  EXPECT_EQ(StoreAccess::parts(*st, kT, 3), std::vector<int64_t>{kPart});
  EXPECT_EQ(StoreAccess::parts(*st, kT, 7), std::vector<int64_t>{kPart});
  EXPECT_EQ(stagedNames(), std::vector<std::string>{"manifest.json"});
  EXPECT_TRUE(fs::exists(partDir(kPart) + "/c3.seg"));
  ASSERT_OK_AND_ASSIGN(auto latest, st->LatestByEntity(kT, 7));
  EXPECT_EQ(latest.size(), 3u) << "the attached rows are read";

  // A second attach of the same id would take the files of the first.
  stage("c3.seg", {kT, 3, record::KindF64});
  EXPECT_FALSE(st->AttachPartitionDir(kT, kPart, staging).ok());
  EXPECT_EQ(stagedNames(), (std::vector<std::string>{"c3.seg", "manifest.json"}));
}

TEST_F(TransferTest, AttachRefusesBadIdsAndFilesBeforeMovingAnything) {
  struct badCase {
    const char* name;
    int64_t part;
    std::function<void()> stageIt;
    std::string want;
  };
  const std::vector<badCase> cases = {
      {"id below the attached range", AttachPartBase - 1, [&] { stage("c3.seg", {kT, 3, record::KindF64}); },
       "engine: attach partition id 999999 below AttachPartBase"},
      {"no channel files", kPart, [&] { ASSERT_OK(fsutil::WriteFileSync(staging + "/notes.txt", "x", 0644)); },
       "engine: staging dir holds no c*.seg files"},
      {"another table's file", kPart, [&] { stage("c3.seg", {kT + 1, 3, record::KindF64}); }, "holds table 5"},
      {"another channel's file", kPart, [&] { stage("c3.seg", {kT, 7, record::KindI64}); }, "channel 7, not table"},
      {"a channel the table lacks", kPart, [&] { stage("c8.seg", {kT, 8, record::KindF64}); }, "has no channel 8"},
      {"another kind", kPart, [&] { stage("c9.seg", {kT, 9, record::KindF64}); }, "of kind"},
      {"a damaged file", kPart,
       [&] {
         stage("c7.seg", {kT, 7, record::KindI64}, 40);
         std::string bytes = *fsutil::ReadFile(staging + "/c7.seg");
         bytes[bytes.size() / 2] ^= 0x5a;
         ASSERT_OK(fsutil::WriteFileSync(staging + "/c7.seg", bytes, 0644));
       },
       "engine: attach: "},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staging);
    fs::create_directories(staging);
    // A good file beside the bad one must stay in the staging directory too.
    if (std::string_view(c.name) != "no channel files") stage("c3.seg", {kT, 3, record::KindF64});
    c.stageIt();
    std::vector<std::string> before = stagedNames();
    Error err = st->AttachPartitionDir(kT, c.part, staging);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(stagedNames(), before);
    EXPECT_FALSE(fs::exists(partDir(c.part))) << "a directory was made";
    EXPECT_TRUE(StoreAccess::partitions(*st, kT).empty()) << "something was registered";
  }
}

TEST_F(TransferTest, DetachWaitsForReadViewsAndFreesTheId) {
  stage("c7.seg", {kT, 7, record::KindI64});
  ASSERT_OK(st->AttachPartitionDir(kT, kPart, staging));
  EXPECT_OK(st->DetachPartition(kT, kPart + 1)) << "an absent id detaches nothing";
  EXPECT_EQ(st->DetachPartition(kT, 5).message(), "engine: partition 5 is not an attached package");

  viewPtr held = StoreAccess::view(*st);
  ASSERT_OK(st->DetachPartition(kT, kPart));
  EXPECT_TRUE(StoreAccess::partitions(*st, kT).empty());
  EXPECT_TRUE(fs::exists(partDir(kPart) + "/c7.seg")) << "deleted under a held view";
  // The id cannot be attached again while its old files are still there.
  stage("c7.seg", {kT, 7, record::KindI64}, 5);
  EXPECT_FALSE(st->AttachPartitionDir(kT, kPart, staging).ok());
  held.reset();
  EXPECT_FALSE(fs::exists(partDir(kPart)));

  // Now it can, and reads see the new file's rows, not anything cached from the old one.
  ASSERT_OK(st->AttachPartitionDir(kT, kPart, staging));
  ASSERT_OK_AND_ASSIGN(auto latest, st->LatestByEntity(kT, 7));
  EXPECT_EQ(latest.size(), 5u);
}

TEST_F(TransferTest, DetachSurvivesACrashWhileAViewHoldsThePart) {
  stage("c7.seg", {kT, 7, record::KindI64});
  ASSERT_OK(st->AttachPartitionDir(kT, kPart, staging));
  ASSERT_OK(st->Close());
  st.reset();
  // The process ends (a forked child killed) while a view still holds the detached files:
  // the record finishes the deletion at the next open.
  Options o;
  o.Dir = dir.path() + "/db";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = Store::Open(o, schema);
    if (!s.has_value()) _exit(2);
    viewPtr held = StoreAccess::view(**s);
    if (!(*s)->DetachPartition(kT, kPart).ok()) _exit(3);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  EXPECT_TRUE(fs::exists(partDir(kPart) + "/c7.seg")) << "the child deleted it under its view";
  ASSERT_OK_AND_ASSIGN(st, Store::Open(o, schema));
  EXPECT_TRUE(StoreAccess::partitions(*st, kT).empty()) << "the detached part came back";
  EXPECT_FALSE(fs::exists(partDir(kPart)));
}

TEST_F(TransferTest, ExtractWritesOneChannelOfPackOrChannelFile) {
  // A part of channel files: copied byte for byte.
  stage("c7.seg", {kT, 7, record::KindI64});
  const std::string image = *fsutil::ReadFile(staging + "/c7.seg");
  ASSERT_OK(st->AttachPartitionDir(kT, kPart, staging));
  const std::string out = dir.path() + "/out.seg";
  ASSERT_OK(st->ExtractChannelSegment(kT, 7, kPart, out));
  EXPECT_EQ(*fsutil::ReadFile(out), image);
  EXPECT_TRUE(fsutil::IsNotExist(st->ExtractChannelSegment(kT, 3, kPart, out)));

  // A folded pack: the channel as a stand-alone segment of its rows.
  for (int e = 0; e < 4; e++) ASSERT_OK(st->Append(Row(kT, vorn::testing::EntityName(e), 1000, {F64(3, e)})));
  ASSERT_OK(st->MergeNow());
  std::vector<int64_t> parts = StoreAccess::parts(*st, kT, 3);
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_OK(st->ExtractChannelSegment(kT, 3, parts[0], out));
  ASSERT_OK_AND_ASSIGN(auto r, segment::Reader::Open(out));
  EXPECT_EQ(r->Meta().Channel, 3u);
  EXPECT_EQ(vorn::testing::AllRows(*r).size(), 4u);
  EXPECT_OK(r->Close());
  fs::remove(out);
  Error missing = st->ExtractChannelSegment(kT, 9, parts[0], out);
  EXPECT_TRUE(fsutil::IsNotExist(missing)) << missing.message();
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace vorn::engine
