// Helpers shared by the uniqidx tests: the shared temporary directories and file helpers,
// realistic keys and row ids, and a counter of run-file reads.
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

// Counts reads of run files (through fsutil's fault hook) while alive; can make them fail
// with an errno.
class ReadCounter {
 public:
  ReadCounter()
      : hook_([this](fsutil::Op op, std::string_view path) {
          if (op != fsutil::Op::Read || !path.ends_with(".uix")) return fsutil::Fault{};
          count_.fetch_add(1);
          return fsutil::Fault::Sys(failWith_.load());
        }) {}
  int64_t reads() const { return count_.load(); }
  void reset() { count_.store(0); }
  void fail(int err) { failWith_.store(err); }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int> failWith_{0};
  fsutil::ScopedFaultHook hook_;  // last: removed before the counters go
};

}  // namespace vorn::uniqidx::testing
