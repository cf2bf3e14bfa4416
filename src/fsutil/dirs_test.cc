// Directory routines of the layer (creation without syncs, listing, renaming and removal) and
// the fault hook: which operations it sees, how its faults surface, and EINTR retries.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::fsutil {
namespace {

namespace fs = std::filesystem;

// Each test works on real files under its own temporary directory and checks both the returned
// Error and what is left on disk. Many checks compare whole messages, so the operation word and
// the order of paths in them are fixed here as well as the errno. The early tests run the routines
// plainly, while the last two install a fault hook through ScopedFaultHook and run the same
// routines against injected failures. The hook is process-wide, so one must go out of scope before
// the next is installed.
class DirsTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return tmp_.File(name); }
  vorn::testing::TempDir tmp_{"dirs_test"};
};

TEST_F(DirsTest, ListDirSortsAndTellsDirectories) {
  ASSERT_OK(MkdirAll(at("d/sub")));
  // Made in reverse order, so that the order of creation differs from the sorted order expected
  // below.
  vorn::testing::WriteBytes(at("d/b.txt"), "b");
  vorn::testing::WriteBytes(at("d/a.txt"), "a");
  // The two links differ only in their target, which shows that IsDir describes what a link leads
  // to and not the link itself.
  fs::create_symlink(at("d/sub"), at("d/link-to-dir"));
  fs::create_symlink(at("d/a.txt"), at("d/link-to-file"));
  auto entries = ListDir(at("d"));
  ASSERT_OK(entries);
  std::vector<std::string> names;
  std::vector<bool> dirs;
  for (const DirEntry& e : *entries) {
    names.push_back(e.Name);
    dirs.push_back(e.IsDir);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "link-to-dir", "link-to-file", "sub"}));
  // Matches names index by index: only link-to-dir (third) and sub (fifth) count as directories.
  EXPECT_EQ(dirs, (std::vector<bool>{false, false, true, false, true}));

  bool missing = false;
  // With the flag passed, absence is a success with an empty list; the call without it below turns
  // the same absence into an ENOENT error.
  auto none = ListDir(at("absent"), &missing);
  ASSERT_OK(none);
  EXPECT_TRUE(missing);
  EXPECT_TRUE(none->empty());
  auto err = ListDir(at("absent"));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(IsNotExist(err.error()));
  EXPECT_EQ(err.error().message(), "open " + at("absent") + ": " + std::strerror(ENOENT));
}

TEST_F(DirsTest, MkdirAllMakesEveryParent) {
  ASSERT_OK(MkdirAll(at("x/y/z")));
  EXPECT_TRUE(fs::is_directory(at("x/y/z")));
  EXPECT_OK(MkdirAll(at("x/y/z"))) << "an existing directory is no error";
  vorn::testing::WriteBytes(at("file"), "f");
  // The obstacle is the parent "file", yet the message must name the whole path that was asked
  // for.
  Error err = MkdirAll(at("file/sub"));
  EXPECT_EQ(err.Errno(), ENOTDIR);
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's text
  // after it is left open.
  EXPECT_EQ(err.message().rfind("mkdir " + at("file/sub") + ": ", 0), 0u) << err.message();
  EXPECT_EQ(MkdirAll(at("file")).Errno(), ENOTDIR);
}

TEST_F(DirsTest, RemovalsTreatMissingAsDone) {
  vorn::testing::WriteBytes(at("f"), "x");
  EXPECT_OK(RemoveFile(at("f")));
  EXPECT_FALSE(PathExists(at("f")));
  // The file went with the first call, so this one meets ENOENT and must still succeed.
  EXPECT_OK(RemoveFile(at("f")));
  EXPECT_OK(RemoveDir(at("nodir")));
  EXPECT_OK(RemoveAll(at("notree")));

  ASSERT_OK(MkdirAll(at("full")));
  vorn::testing::WriteBytes(at("full/f"), "x");
  Error err = RemoveDir(at("full"));
  EXPECT_EQ(err.Errno(), ENOTEMPTY);
  EXPECT_EQ(err.message(), "remove " + at("full") + ": " + std::strerror(ENOTEMPTY));
  // A refused removal must leave the contents alone; once the file is gone the same directory can
  // be removed.
  EXPECT_TRUE(PathExists(at("full/f")));
  ASSERT_OK(RemoveFile(at("full/f")));
  EXPECT_OK(RemoveDir(at("full")));
  EXPECT_FALSE(PathExists(at("full")));
}

// A whole tree goes; a symbolic link in it is removed without touching what it points to.
TEST_F(DirsTest, RemoveAllTakesTheTreeButNotLinkTargets) {
  ASSERT_OK(MkdirAll(at("keep")));
  vorn::testing::WriteBytes(at("keep/k"), "k");
  ASSERT_OK(MkdirAll(at("t/a/b")));
  vorn::testing::WriteBytes(at("t/a/b/f"), "f");
  vorn::testing::WriteBytes(at("t/g"), "g");
  // The link leads to a directory outside the tree, so a walk that followed it would delete
  // keep/k.
  fs::create_symlink(at("keep"), at("t/a/link"));
  ASSERT_OK(RemoveAll(at("t")));
  EXPECT_FALSE(PathExists(at("t")));
  EXPECT_EQ(vorn::testing::ReadBytes(at("keep/k")), "k");

  // A plain file is removed too.
  EXPECT_OK(RemoveAll(at("keep/k")));
  EXPECT_FALSE(PathExists(at("keep/k")));
}

TEST_F(DirsTest, RenameMovesAndNamesBothPaths) {
  vorn::testing::WriteBytes(at("a"), "x");
  ASSERT_OK(Rename(at("a"), at("b")));
  EXPECT_EQ(vorn::testing::ReadBytes(at("b")), "x");
  // The first rename took "a" away, so the source is now missing; the message must still give both
  // paths, source first.
  Error err = Rename(at("a"), at("c"));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.message(), "rename " + at("a") + " " + at("c") + ": " + std::strerror(ENOENT));
}

TEST_F(DirsTest, RenameNoReplaceKeepsAnExistingTarget) {
  vorn::testing::WriteBytes(at("new"), "new");
  vorn::testing::WriteBytes(at("old"), "old");
  Error err = RenameNoReplace(at("new"), at("old"));
  EXPECT_EQ(err.Errno(), EEXIST);
  EXPECT_EQ(err.message(), "rename " + at("new") + " " + at("old") + ": " + std::strerror(EEXIST));
  // Both files are read back, so a replaced target or a lost source would show.
  EXPECT_EQ(vorn::testing::ReadBytes(at("old")), "old");
  EXPECT_EQ(vorn::testing::ReadBytes(at("new")), "new");
  ASSERT_OK(RenameNoReplace(at("new"), at("fresh")));
  EXPECT_EQ(vorn::testing::ReadBytes(at("fresh")), "new");
  EXPECT_FALSE(PathExists(at("new")));
}

// Every operation the hook can fail, each failed with an errno: the routine reports it with
// the message the system's own failure would have had, and nothing happens on disk.
TEST_F(DirsTest, HookFailsEachOperationWithTheSystemsMessage) {
  vorn::testing::WriteBytes(at("f"), "0123456789");
  ASSERT_OK(MkdirAll(at("d")));
  // Opened before any hook exists, because the Open case would otherwise fail it. The
  // descriptor-level cases all share it.
  Result<int> fd = OpenFile(at("f"), O_RDWR);
  ASSERT_OK(fd);
  const std::string f = at("f");
  char buf[4];
  struct Case {
    Op op;
    std::function<Error()> run;
    // Routines name different paths for the same fault: for n/m, MkdirAll reports the full path,
    // while MkdirAllSync reports n, the missing parent it tries to create first.
    std::string want;  // the message before ": <strerror>"
  } cases[] = {
      {Op::Open,
       [&] {
         Result<int> r = OpenFile(f, O_RDONLY);
         // A successful open has to be closed here, since the case hands back only an Error and
         // the descriptor would be lost.
         if (!r.has_value()) return r.error();
         ::close(*r);
         return Error();
       },
       "open " + f},
      {Op::Read, [&] { return ReadFullAt(*fd, buf, 4, 0, f); }, "read " + f},
      {Op::Read,
       [&] {
         // ReadFile opens before it reads; the hook lets the open pass, so the message starts with
         // "read" and not "open".
         Result<std::string> r = ReadFile(f);
         return r.has_value() ? Error() : r.error();
       },
       "read " + f},
      {Op::Write, [&] { return WriteAllAt(*fd, "ab", 0, f); }, "write " + f},
      {Op::Write, [&] { return WriteAll(*fd, "ab", f); }, "write " + f},
      {Op::Fsync, [&] { return Fsync(*fd, f); }, "fsync " + f},
      {Op::Truncate, [&] { return Truncate(*fd, 0, f); }, "truncate " + f},
      {Op::Rename, [&] { return Rename(f, at("g")); }, "rename " + f + " " + at("g")},
      {Op::Rename, [&] { return RenameNoReplace(f, at("g")); }, "rename " + f + " " + at("g")},
      {Op::Unlink, [&] { return RemoveFile(f); }, "remove " + f},
      {Op::Unlink, [&] { return RemoveAll(f); }, "remove " + f},
      {Op::Rmdir, [&] { return RemoveDir(at("d")); }, "remove " + at("d")},
      {Op::Mkdir, [&] { return MkdirAll(at("n/m")); }, "mkdir " + at("n/m")},
      {Op::Mkdir, [&] { return MkdirAllSync(at("n/m")); }, "mkdir " + at("n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(OpName(c.op)) + ": " + c.want);
    std::vector<std::string> seen;
    // Lives for one pass of the loop, so each case starts with a hook and an empty record of its
    // own.
    ScopedFaultHook hook([&](Op op, std::string_view path) {
      // Other operations run for real, which lets routines of several steps reach the one under
      // test.
      if (op != c.op) return Fault{};
      seen.emplace_back(path);
      // EROFS is not EINTR, so the retry loops return it at once instead of asking the hook again.
      return Fault::Sys(EROFS);
    });
    Error err = c.run();
    EXPECT_EQ(err.Errno(), EROFS);
    EXPECT_EQ(err.message(), c.want + ": " + std::strerror(EROFS));
    // Proves that the hook was asked, so the error cannot have come from somewhere else.
    EXPECT_FALSE(seen.empty());
  }
  ::close(*fd);
  // Unchanged bytes show that neither the writes of "ab" nor the truncation to 0 reached the file,
  // and that it was neither renamed nor removed.
  EXPECT_EQ(vorn::testing::ReadBytes(f), "0123456789");
  EXPECT_TRUE(PathExists(at("d")));
  EXPECT_FALSE(PathExists(at("g")));
  EXPECT_FALSE(PathExists(at("n")));
}

// A hook's own error comes back as it is; an injected EINTR is retried, asking the hook
// again; with the hook removed the operations run untouched.
TEST_F(DirsTest, HookErrorsAndInterruptions) {
  const Error own = Error::New("injected: disk on fire");
  {
    // Fails the open of state.tmp, the first step of WriteFileSync, so neither the temporary file
    // nor the target may appear. The block ends this hook before the next is installed, as the
    // destructor clears the hook and does not restore an earlier one.
    ScopedFaultHook hook([&](Op op, std::string_view) { return op == Op::Open ? Fault::With(own) : Fault{}; });
    Error err = WriteFileSync(at("state"), "x", 0644);
    EXPECT_TRUE(err.Is(own));
    EXPECT_EQ(err.message(), own.message());
    EXPECT_FALSE(PathExists(at("state")));
    EXPECT_FALSE(PathExists(at("state.tmp")));
  }
  int asked = 0;
  {
    ScopedFaultHook hook([&](Op op, std::string_view path) {
      // For a rename the hook is given the source path, which here is the temporary file and not
      // "state".
      if (op != Op::Rename || !path.ends_with("state.tmp")) return Fault{};
      // Requests 1 to 3 answer EINTR and request 4 lets the rename run, so asked ends at 4.
      return ++asked <= 3 ? Fault::Sys(EINTR) : Fault{};
    });
    ASSERT_OK(WriteFileSync(at("state"), "y", 0644));
  }
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(vorn::testing::ReadBytes(at("state")), "y");
  // This write renames state.tmp again, so a hook still in place would raise the count to 5.
  EXPECT_OK(WriteFileSync(at("state"), "z", 0644));
  EXPECT_EQ(asked, 4) << "the removed hook is not asked";
}

}  // namespace
}  // namespace vorn::fsutil
