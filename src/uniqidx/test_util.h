// Helpers shared by the uniqidx tests: a temporary directory per test, whole-file reads and
// writes, realistic keys and row ids, and a counter of positioned reads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-uniqidx-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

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
    detail::SetPreadForTesting(&counted);
  }
  ~ReadCounter() { detail::SetPreadForTesting(nullptr); }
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
  static ssize_t counted(int fd, void* buf, size_t n, off_t off) {
    count().fetch_add(1);
    if (int e = failWith().load(); e != 0) {
      errno = e;
      return -1;
    }
    return ::pread(fd, buf, n, off);
  }
};

}  // namespace vorn::uniqidx::testing
