// The statement timers: one task waits for the earliest deadline; arming and disarming take
// one mutex, and a timer fires under it, so a disarmed timer never fires afterwards.
#include "sql/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vorn::sql {
namespace {

using clock = std::chrono::steady_clock;

class timerQueue {
 public:
  uint64_t arm(clock::time_point at, stmtGens* gens, uint64_t gen) {
    std::lock_guard l(mu_);
    if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
    uint64_t id = ++nextID_;
    bool earliest = q_.empty() || at < q_.begin()->first.first;
    q_.emplace(std::pair(at, id), entry{gens, gen});
    if (earliest) cv_.notify_one();
    return id;
  }
  void disarm(clock::time_point at, uint64_t id) {
    std::lock_guard l(mu_);
    q_.erase(std::pair(at, id));
  }
  ~timerQueue() {
    if (task_.joinable()) {
      task_.request_stop();
      cv_.notify_all();
      task_.join();
    }
  }

 private:
  struct entry {
    stmtGens* gens;
    uint64_t gen;
  };
  void run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (q_.empty()) {
        cv_.wait(l, st, [&] { return !q_.empty(); });
        continue;
      }
      auto at = q_.begin()->first.first;
      if (clock::now() < at) {
        cv_.wait_until(l, st, at, [&] { return q_.empty() || q_.begin()->first.first < at; });
        continue;
      }
      entry e = q_.begin()->second;
      q_.erase(q_.begin());
      e.gens->cancelGen(e.gen);  // under mu_: a disarm that returned has removed its entry
    }
  }

  std::mutex mu_;  // guards q_, nextID_ and the start of task_
  std::condition_variable_any cv_;
  std::map<std::pair<clock::time_point, uint64_t>, entry> q_;
  uint64_t nextID_ = 0;
  std::jthread task_;
};

timerQueue& timers() {
  static timerQueue q;
  return q;
}

}  // namespace

stmtTimer::stmtTimer(stmtGens* gens, uint64_t gen, std::chrono::nanoseconds d) {
  if (d.count() <= 0 || gens == nullptr) return;
  at_ = clock::now() + d;
  id_ = timers().arm(at_, gens, gen);
}

stmtTimer::~stmtTimer() {
  if (id_ != 0) timers().disarm(at_, id_);
}

}  // namespace vorn::sql
