// The process-wide fault hook: kept behind a mutex for the rare installs, announced by an
// atomic flag so that operations without a hook never take the mutex.
#include <memory>
#include <mutex>

#include "fsutil/layer_internal.h"

namespace vorn::fsutil {

namespace detail {
std::atomic<bool> faultHookSet{false};
}  // namespace detail

namespace {

std::mutex hookMu;
std::shared_ptr<const FaultHook> installedHook;  // guarded by hookMu

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Fsync: return "fsync";
    case Op::Truncate: return "truncate";
    case Op::Rename: return "rename";
    case Op::Unlink: return "unlink";
    case Op::Mkdir: return "mkdir";
    case Op::Rmdir: return "rmdir";
    case Op::Link: return "link";
  }
  return "?";
}

void SetFaultHook(FaultHook hook) {
  std::shared_ptr<const FaultHook> next;
  if (hook) next = std::make_shared<const FaultHook>(std::move(hook));
  std::shared_ptr<const FaultHook> old;
  {
    std::lock_guard l(hookMu);
    old = std::move(installedHook);
    installedHook = next;
    detail::faultHookSet.store(next != nullptr, std::memory_order_relaxed);
  }
  // old is destroyed here, outside the lock, unless a running call still holds it.
}

namespace detail {

Fault askFaultHook(Op op, std::string_view path) {
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard l(hookMu);
    hook = installedHook;
  }
  // Called without the lock: a hook may block, or do I/O that asks the hook again.
  return hook != nullptr ? (*hook)(op, path) : Fault{};
}

}  // namespace detail

}  // namespace vorn::fsutil
