// The descriptor-level I/O layer: close-on-exec opens, writes that survive signals and
// partial writes, fsyncs retried on EINTR, directory creation that syncs each new entry's
// parent, directory names and file identity.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::fsutil {
namespace {

namespace fs = std::filesystem;

// The fault hook of these tests: records the resolved path of every fsync; the first
// `interrupts` fsyncs fail with EINTR.
std::vector<std::string> synced;
int interrupts = 0;
Fault seamFsync(Op op, std::string_view path) {
  if (op != Op::Fsync) return Fault{};
  if (interrupts > 0) {
    interrupts--;
    return Fault::Sys(EINTR);
  }
  std::error_code ec;
  std::string p = fs::canonical(std::string(path), ec).string();
  synced.push_back(ec ? "?" : p);
  return Fault{};
}

class FileIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    synced.clear();
    interrupts = 0;
    SetFaultHook(seamFsync);
  }
  void TearDown() override { SetFaultHook(nullptr); }
  std::string root() const { return fs::canonical(tmp_.path()).string(); }
  vorn::testing::TempDir tmp_{"file_io_test"};
};

TEST_F(FileIOTest, OpenIsCloseOnExec) {
  Result<int> fd = OpenFile(tmp_.File("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_OK(fd);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_OK(CloseFile(*fd, "f"));

  Result<int> missing = OpenFile(tmp_.File("nope/f"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_NE(missing.error().message().find("open " + tmp_.File("nope/f")), std::string::npos);
}

TEST_F(FileIOTest, FsyncRetriesInterruptedCalls) {
  Result<int> fd = OpenFile(tmp_.File("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_OK(fd);
  interrupts = 3;
  EXPECT_OK(Fsync(*fd, "f"));
  EXPECT_EQ(interrupts, 0);
  EXPECT_EQ(synced.size(), 1u);
  ::close(*fd);
  // Directory syncs go through the same retry.
  interrupts = 2;
  EXPECT_OK(SyncDir(tmp_.path()));
  EXPECT_EQ(synced.size(), 2u);
}

// A partial write is continued; what was stored is reported also when the write fails.
TEST_F(FileIOTest, WriteAllReportsBytesStoredOnFailure) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  int cap = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(cap, 0);
  std::string data(size_t(cap) * 4, 'x');
  size_t written = 0;
  Error err = WriteAll(p[1], data, "pipe", &written);
  EXPECT_EQ(err.Errno(), EAGAIN);
  EXPECT_EQ(written, size_t(cap));
  ::close(p[0]);
  ::close(p[1]);
}

// Signals arriving while a writer is blocked interrupt write(2); every byte still arrives once
// and in order.
TEST_F(FileIOTest, WriteAllSurvivesSignals) {
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no SA_RESTART: blocked writes return EINTR or a short count
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 + i / 4096);
  std::atomic<bool> writing{true};
  Error err;
  pthread_t writerThread{};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    writerThread = ::pthread_self();
    started.store(true);
    err = WriteAll(p[1], data, "pipe");
    writing.store(false);
    ::close(p[1]);
  });
  while (!started.load()) std::this_thread::yield();
  std::thread signaller([&] {
    while (writing.load()) {
      ::pthread_kill(writerThread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string got;
  char buf[1000];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  signaller.join();
  writer.join();
  ::close(p[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_OK(err);
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(FileIOTest, ReadFullAtAndTruncate) {
  const std::string f = tmp_.File("f");
  vorn::testing::WriteBytes(f, "0123456789");
  Result<int> fd = OpenFile(f, O_RDWR);
  ASSERT_OK(fd);
  char buf[4];
  ASSERT_OK(ReadFullAt(*fd, buf, 4, 3, f));
  EXPECT_EQ(std::string(buf, 4), "3456");
  Error eof = ReadFullAt(*fd, buf, 4, 8, f);
  EXPECT_EQ(eof.message(), "read " + f + ": unexpected end of file");
  ASSERT_OK(Truncate(*fd, 5, f));
  ASSERT_OK(WriteAllAt(*fd, "ab", 5, f));
  ::close(*fd);
  EXPECT_EQ(vorn::testing::ReadBytes(f), "01234ab");
}

TEST(FileIO, DirName) {
  struct Case {
    std::string path, want;
  } cases[] = {{"a", "."},       {"/a", "/"},       {"a/b", "a"},      {"a//b", "a"},
               {"/x/y/z", "/x/y"}, {"//a", "/"},   {"./a", "."},       {"a/b/", "a/b"}};
  for (const Case& c : cases) EXPECT_EQ(DirName(c.path), c.want) << c.path;
}

// Every directory created is followed by an fsync of its parent, from the top down, so that
// no acknowledged file can lose the directory entries above it.
TEST_F(FileIOTest, MkdirAllSyncSyncsEachNewParent) {
  const std::string base = root();
  ASSERT_OK(MkdirAllSync(base + "/a/b/c"));
  EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
  EXPECT_EQ(synced, (std::vector<std::string>{base, base + "/a", base + "/a/b"}));

  // Existing directories are left alone and nothing is synced.
  synced.clear();
  ASSERT_OK(MkdirAllSync(base + "/a/b"));
  EXPECT_TRUE(synced.empty());
  ASSERT_OK(MkdirAllSync(base + "/a/b/d"));
  EXPECT_EQ(synced, (std::vector<std::string>{base + "/a/b"}));

  // A file in the way.
  vorn::testing::WriteBytes(base + "/file", "x");
  EXPECT_EQ(MkdirAllSync(base + "/file").Errno(), ENOTDIR);
  EXPECT_EQ(MkdirAllSync(base + "/file/sub").Errno(), ENOTDIR);
  // A failing parent sync is reported.
  SetFaultHook([](Op op, std::string_view) { return op == Op::Fsync ? Fault::Sys(EIO) : Fault{}; });
  EXPECT_EQ(MkdirAllSync(base + "/e").Errno(), EIO);
}

TEST_F(FileIOTest, RenameSync) {
  const std::string base = root();
  vorn::testing::WriteBytes(base + "/from", "x");
  ASSERT_OK(MkdirAllSync(base + "/sub"));
  synced.clear();
  ASSERT_OK(RenameSync(base + "/from", base + "/sub/to"));
  EXPECT_EQ(synced, (std::vector<std::string>{base + "/sub", base}));
  EXPECT_EQ(vorn::testing::ReadBytes(base + "/sub/to"), "x");
  Error err = RenameSync(base + "/gone", base + "/to");
  EXPECT_TRUE(IsNotExist(err));
}

TEST_F(FileIOTest, FileIdentity) {
  const std::string f = tmp_.File("f");
  vorn::testing::WriteBytes(f, "abc");
  Result<FileIdentity> a = StatIdentity(f);
  ASSERT_OK(a);
  EXPECT_EQ(a->Size, 3);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(IdentityOf(st), *a);
  Result<FileIdentity> same = StatIdentity(f);
  EXPECT_EQ(*same, *a);

  // The same size rewritten in place: the change time moves even inside one mtime tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  vorn::testing::OverwriteBytes(f, "xyz");
  Result<FileIdentity> b = StatIdentity(f);
  ASSERT_OK(b);
  EXPECT_NE(*b, *a);
  // A different file under the same name.
  vorn::testing::WriteBytes(f + ".new", "abc");
  ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
  Result<FileIdentity> c = StatIdentity(f);
  EXPECT_NE(c->Ino, b->Ino);

  EXPECT_TRUE(IsNotExist(StatIdentity(tmp_.File("missing")).error()));
}

}  // namespace
}  // namespace vorn::fsutil
