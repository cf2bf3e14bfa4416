// The control group memory search over directory trees made for each case.
#include "config/cgroup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::config::detail {
namespace {

class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cgroup_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Lays out files (paths relative to the root) and runs the search.
  std::optional<int64_t> limit(const std::map<std::string, std::string>& files) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (const auto& [rel, text] : files) {
      std::string path = root_ + "/" + rel;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      EXPECT_OK(fsutil::WriteFileSync(path, text, 0644));
    }
    return cgroupMemoryLimit(root_, [](const std::string& p) { return fsutil::ReadFile(p); });
  }

  std::string root_;
};

constexpr int64_t MiB = 1048576;
const std::string kV1 = "sys/fs/cgroup/memory/memory.limit_in_bytes";

TEST_F(CgroupTest, UnifiedHierarchy) {
  const std::string ab = "sys/fs/cgroup/a/b/";
  // memory.high counts when memory.max does not, or when it is the lower one.
  EXPECT_EQ(limit({{"proc/self/cgroup", "0::/a/b\n"}, {ab + "memory.max", "max\n"}, {ab + "memory.high", "1073741824\n"}}),
            1073741824);
  EXPECT_EQ(limit({{"proc/self/cgroup", "0::/a/b\n"}, {ab + "memory.max", "536870912\n"},
                   {ab + "memory.high", "1073741824\n"}}),
            536870912);
  EXPECT_EQ(limit({{"proc/self/cgroup", "0::/a/b\n"}, {ab + "memory.max", "1073741824\n"},
                   {ab + "memory.high", "536870912\n"}}),
            536870912);
  // Nothing at /a/b: the parent's limit.
  EXPECT_EQ(limit({{"proc/self/cgroup", "0::/a/b\n"}, {"sys/fs/cgroup/a/memory.max", "268435456"}}), 268435456);
  // The root group's own files count too.
  EXPECT_EQ(limit({{"proc/self/cgroup", "0::/a/b"}, {"sys/fs/cgroup/memory.max", " 4096 "}}), 4096);
  // No limit up to the root: none, even with the older hierarchy's file present.
  EXPECT_EQ(limit({{"proc/self/cgroup", "0::/a/b\n"}, {ab + "memory.max", "max"}, {ab + "memory.high", "0"},
                   {"sys/fs/cgroup/a/memory.high", "-5"}, {"sys/fs/cgroup/a/memory.max", "12x"},
                   {kV1, "1048576"}}),
            std::nullopt);
  // Later lines are not looked at; lines of other hierarchies are skipped; white space trimmed.
  EXPECT_EQ(limit({{"proc/self/cgroup", "12:memory:/v1/x\n  0::/c  \n0::/d\n"},
                   {"sys/fs/cgroup/c/memory.max", "100"},
                   {"sys/fs/cgroup/d/memory.max", "200"}}),
            100);
  // ".." in a group path stays under the cgroup tree's root.
  EXPECT_EQ(limit({{"proc/self/cgroup", "0::/../../e\n"}, {"sys/fs/cgroup/e/memory.max", "300"}}), 300);
}

TEST_F(CgroupTest, OlderHierarchy) {
  struct Case {
    std::string cgroup;  // empty: no /proc/self/cgroup at all
    std::string v1;
    std::optional<int64_t> want;
  } cases[] = {
      {"", "1125899906842623\n", 1125899906842623},
      {"", "1125899906842624\n", std::nullopt},
      {"", "9223372036854771712\n", std::nullopt},  // the older hierarchy's "no limit"
      {"", "0\n", std::nullopt},
      {"", "garbage", std::nullopt},
      {"", "536870912\n", 536870912},
      {"4:memory:/docker/x\n1:name=systemd:/\n", "536870912\n", 536870912},  // no unified line
      {"0:cpu:/a\n", "1024", 1024},  // "0" with controllers is not the unified line
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files = {{kV1, c.v1}};
    if (!c.cgroup.empty()) files["proc/self/cgroup"] = c.cgroup;
    EXPECT_EQ(limit(files), c.want) << c.cgroup << " / " << c.v1;
  }
  EXPECT_EQ(limit({}), std::nullopt);
}

TEST_F(CgroupTest, ReaderSeesPathsUnderTheRoot) {
  std::vector<std::string> seen;
  auto got = cgroupMemoryLimit("/fake/root", [&](const std::string& p) -> Result<std::string> {
    seen.push_back(p);
    if (p == "/fake/root/proc/self/cgroup") return std::string("0::/g\n");
    if (p == "/fake/root/sys/fs/cgroup/memory.high") return std::string(std::to_string(64 * MiB));
    return Errorf("absent");
  });
  EXPECT_EQ(got, 64 * MiB);
  EXPECT_EQ(seen, (std::vector<std::string>{"/fake/root/proc/self/cgroup", "/fake/root/sys/fs/cgroup/g/memory.max",
                                            "/fake/root/sys/fs/cgroup/g/memory.high",
                                            "/fake/root/sys/fs/cgroup/memory.max",
                                            "/fake/root/sys/fs/cgroup/memory.high"}));
}

}  // namespace
}  // namespace vorn::config::detail
