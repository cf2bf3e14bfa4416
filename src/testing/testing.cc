// Test support shared by every package's tests.
#include "testing/testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "fsutil/fsutil.h"

namespace vorn::testing {

// Gives tests scratch directories, whole-file reads and writes, and fsync failures on demand. The
// three write helpers share writeAt and differ in their open flags and in whether the file is cut
// to length at the end. FsyncFault works through one process-wide hook and counter, and its
// constructor zeroes the counter before installing the hook.
TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl names the new directory afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl << ": " << errno;
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ReadBytes(const std::string& path) {
  Result<std::string> r = fsutil::ReadFile(path);
  return r.has_value() ? std::move(*r) : std::string();
}

namespace {

void writeAt(const std::string& path, int flags, std::string_view data, bool truncateAfter) {
  Result<int> fd = fsutil::OpenFile(path, O_WRONLY | O_CREAT | flags, 0644);
  ASSERT_OK(fd);
  Error err = (flags & O_APPEND) != 0 ? fsutil::WriteAll(*fd, data, path)
                                      : fsutil::WriteAllAt(*fd, data, 0, path);
  // Writing "abcd" over "0123456789" leaves "abcd456789" until this cuts the file to 4 bytes; a
  // failed write skips the cut.
  if (err.ok() && truncateAfter) err = fsutil::Truncate(*fd, int64_t(data.size()), path);
  ::close(*fd);
  ASSERT_OK(err);
}

std::atomic<int> faultCount{0};

}  // namespace

void WriteBytes(const std::string& path, std::string_view data) {
  writeAt(path, O_TRUNC, data, false);
}

void OverwriteBytes(const std::string& path, std::string_view data) {
  writeAt(path, 0, data, true);
}

void AppendBytes(const std::string& path, std::string_view data) {
  writeAt(path, O_APPEND, data, false);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

FsyncFault::FsyncFault(int errnum, std::string pathSuffix) {
  faultCount.store(0);
  fsutil::SetFaultHook([errnum, suffix = std::move(pathSuffix)](fsutil::Op op, std::string_view path) {
    // Every path ends with the empty string, so an empty suffix matches them all.
    if (op != fsutil::Op::Fsync || !path.ends_with(suffix)) return fsutil::Fault{};
    faultCount.fetch_add(1);
    return fsutil::Fault::Sys(errnum);
  });
}

FsyncFault::~FsyncFault() { fsutil::SetFaultHook(nullptr); }

int FsyncFault::Failures() const { return faultCount.load(); }

}  // namespace vorn::testing
