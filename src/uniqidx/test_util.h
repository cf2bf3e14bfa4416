// Helpers shared by the uniqidx tests: the shared temporary directories and file helpers,
// realistic keys and row ids, and a counter of positioned reads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fsutil/fsutil.h"
#include "testing/testing.h"
#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx::testing {

using vorn::testing::ReadBytes;
using vorn::testing::TempDir;
using vorn::testing::WriteBytes;

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The folded key of one e-mail-like text value, as a unique constraint stores it.
inline std::string Key(int i) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "user-%08d@example.com", i);
  std::string_view v(buf, size_t(n));
  return FoldKey(std::span<const std::string_view>(&v, 1), false);
}

// A 32-character row id.
inline std::string Vid(int i, int version = 0) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190f3a2c4d1%04x%016x", version & 0xffff, unsigned(i));
  return buf;
}

// Counts positioned reads of run files while alive; can make them fail with an errno.
class ReadCounter {
 public:
  ReadCounter() {
    count().store(0);
    failWith().store(0);
    detail::SetReadAtForTesting(&counted);
  }
  ~ReadCounter() { detail::SetReadAtForTesting(nullptr); }
  int64_t reads() const { return count().load(); }
  void reset() { count().store(0); }
  void fail(int err) { failWith().store(err); }

 private:
  static std::atomic<int64_t>& count() {
    static std::atomic<int64_t> n{0};
    return n;
  }
  static std::atomic<int>& failWith() {
    static std::atomic<int> e{0};
    return e;
  }
  static Error counted(int fd, char* buf, size_t n, int64_t off, const std::string& path) {
    count().fetch_add(1);
    if (int e = failWith().load(); e != 0) return Error::FromErrno(e, "read " + path);
    return fsutil::ReadFullAt(fd, buf, n, off, path);
  }
};

}  // namespace vorn::uniqidx::testing
