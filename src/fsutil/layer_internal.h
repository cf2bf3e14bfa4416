// Package-internal: how the layer's operations ask the installed fault hook (one relaxed
// atomic load when there is none), and the one mkdir(2) of the directory routines.
#pragma once

#include <atomic>
#include <cerrno>

#include "fsutil/fsutil.h"

namespace vorn::fsutil::detail {

extern std::atomic<bool> faultHookSet;
Fault askFaultHook(Op op, std::string_view path);

// True when the hook fails op on path: errno is then set to the injected value, or *own
// receives the hook's own error (errno is then 0).
inline bool faulted(Op op, std::string_view path, Error* own) {
  if (!faultHookSet.load(std::memory_order_relaxed)) [[likely]] return false;
  Fault f = askFaultHook(op, path);
  if (!f.Err.ok()) {
    *own = std::move(f.Err);
    errno = 0;
    return true;
  }
  if (f.Errno == 0) return false;
  errno = f.Errno;
  return true;
}

// mkdir(2) retried on EINTR: true when it made dir, false when dir already existed.
// "mkdir <dir>: ...".
Result<bool> makeDir(const std::string& dir, mode_t mode);

}  // namespace vorn::fsutil::detail
