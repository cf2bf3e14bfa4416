// Work of the merge side (folds, compactions) spread over a few threads: it runs under the
// merge lock while writers fill the next generation, so it keeps some cores for them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vorn::engine {

// The first error of work spread over several threads, and the flag that tells the others
// to stop once one has failed.
struct firstFailure {
  std::atomic<bool> stop{false};
  void fail(Error e) {
    MutexLock l(mu);
    if (err.ok()) err = std::move(e);
    stop.store(true, std::memory_order_relaxed);
  }
  Error firstError() {
    MutexLock l(mu);
    return err;
  }

 private:
  Mutex mu;
  Error err ABSL_GUARDED_BY(mu);
};

// Runs fn(i) for every i below n on up to `workers` threads, the calling one among them.
template <class Fn>
void runParallel(size_t n, size_t workers, Fn&& fn) {
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < std::min(n, workers); t++) helpers.emplace_back(loop);
  loop();
}  // the helpers join here

// Threads of one fold or compaction step.
inline size_t mergeWorkers() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  return n;
}

}  // namespace vorn::engine
