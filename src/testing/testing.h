// Test support shared by every package's tests: temporary directories, whole-file helpers,
// an fsync fault seam and the ASSERT_OK family. Needs only base and fsutil; the store's row,
// schema and pack builders are in testing/store/store.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/assert_ok.h"

namespace vorn::testing {

// A fresh directory under the system's temporary directory ("<prefix>.XXXXXX"), removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vorn_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string ReadBytes(const std::string& path);
// Creates or truncates path and writes data (a failure fails the test).
void WriteBytes(const std::string& path, std::string_view data);
// Replaces the contents of path without truncating it to zero first (on ext4 a truncation to
// zero makes close start a writeback, which turns thousands of rewrites into seconds).
void OverwriteBytes(const std::string& path, std::string_view data);
// Appends data at the end of path.
void AppendBytes(const std::string& path, std::string_view data);
// The size of path in bytes, -1 when it does not exist.
int64_t FileSize(const std::string& path);

// While alive, every fsync through fsutil (files and directories, in every package that
// syncs through it) whose path ends in pathSuffix (every path when empty) fails with errnum.
// It is fsutil's fault hook, so one at a time per process and not with another hook.
class FsyncFault {
 public:
  explicit FsyncFault(int errnum, std::string pathSuffix = "");
  ~FsyncFault();
  FsyncFault(const FsyncFault&) = delete;
  FsyncFault& operator=(const FsyncFault&) = delete;
  // How many fsyncs failed so far.
  int Failures() const;
};

}  // namespace vorn::testing
