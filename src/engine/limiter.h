// The write throttle of folds and compactions: an average rate of row cost per second over
// the writer's whole life (a slow start may be caught up at full speed).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace vorn::engine {

class limiter {
 public:
  explicit limiter(int64_t bps) : bps_(bps), start_(std::chrono::steady_clock::now()) {}

  // Whether wait ever sleeps: a throttled writer keeps one pace, so it writes sequentially.
  bool throttled() const { return bps_ >= 1; }

  // Charges n and sleeps while the writer is ahead of its rate.
  void wait(int64_t n) {
    if (bps_ < 1) return;
    spent_ += n;
    auto target = std::chrono::nanoseconds(int64_t(__int128(spent_) * 1000000000 / bps_));
    auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed < target) std::this_thread::sleep_for(target - elapsed);
  }

 private:
  int64_t bps_;
  int64_t spent_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vorn::engine
