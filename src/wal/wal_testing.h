// Test helpers of the log's tests: a temporary directory per test, whole-file reads and
// writes, and opening a log that collects its replayed payloads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wal/wal.h"

namespace vorn::wal::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wal_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::close(fd);
}

// Replaces the contents of path without truncating it to zero first (which on ext4 makes
// close start a writeback and turns thousands of rewrites into seconds).
inline void OverwriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  ASSERT_EQ(::ftruncate(fd, off_t(data.size())), 0);
  ::close(fd);
}

// Opens the log at path and appends every replayed payload to *replayed.
inline Result<std::unique_ptr<Log>> OpenCollecting(const std::string& path, Options opts,
                                                   std::vector<std::string>* replayed) {
  return Open(path, opts, [replayed](std::string payload) {
    replayed->push_back(std::move(payload));
    return Error();
  });
}

inline Options Immediate() { return Options{}; }
inline Options Grouped(bool async = false) {
  Options o;
  o.GroupCommit = std::chrono::milliseconds(1);
  o.Async = async;
  return o;
}

}  // namespace vorn::wal::testing
