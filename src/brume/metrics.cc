// The node-metrics event: the allocator's statistics and the thread count of the process.
#include <malloc.h>

#include <condition_variable>
#include <mutex>

#include "brume/brume.h"
#include "fsutil/fsutil.h"

namespace vorn::brume {

namespace {

// "Threads:" of /proc/self/status, at least 1.
int64_t liveThreads() {
  auto status = fsutil::ReadFile("/proc/self/status");
  if (!status.has_value()) return 1;
  size_t at = status->find("\nThreads:");
  if (at == std::string::npos) return 1;
  int64_t n = std::strtoll(status->c_str() + at + 9, nullptr, 10);
  return n < 1 ? 1 : n;
}

}  // namespace

Event MetricsEvent() {
  struct mallinfo2 mi = ::mallinfo2();
  constexpr uint64_t MiB = 1048576;
  uint64_t heap = uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);  // in use, mapped blocks included
  uint64_t sys = uint64_t(mi.arena) + uint64_t(mi.hblkhd);      // obtained from the system
  Event ev;
  ev.Message = "node-metrics";
  ev.Level = "info";
  ev.Tags = {{"metric", "node"},
             {"heap_mb", std::to_string(heap / MiB)},
             {"sys_mb", std::to_string(sys / MiB)},
             {"threads", std::to_string(liveThreads())},
             {"gc_cycles", "0"}};
  return ev;
}

void RunMetrics(std::stop_token stop, Client& client, std::chrono::milliseconds period) {
  Mutex mu;
  std::condition_variable_any cv;
  UniqueLock lock(mu);
  for (;;) {
    if (cv.wait_for(lock.native(), stop, period, [] { return false; }) || stop.stop_requested()) return;
    client.Capture(MetricsEvent());
  }
}

}  // namespace vorn::brume
