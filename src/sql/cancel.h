// The cancel model of a session: the statement generation, the cancel generation and the
// statement timer. A statement is the value of the run generation after it began; a cancel
// stores a generation into the cancel generation, and the statement is cancelled while the
// two are equal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorn::sql {

class stmtGens {
 public:
  // Starts a statement and returns its generation.
  uint64_t begin() { return run_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Cancels the statement running now (a cancel between statements is spent on the finished
  // one). Any task, any time.
  void Cancel() { raise(run_.load(std::memory_order_acquire)); }
  // Cancels statement gen only while it still runs: a late caller (a timer that fired after
  // its statement returned) never reaches the next statement, and never moves the cancel
  // generation back over a later cancel.
  void cancelGen(uint64_t gen) {
    if (gen == 0 || run_.load(std::memory_order_acquire) != gen) return;
    raise(gen);
  }
  bool Canceled() const {
    uint64_t r = run_.load(std::memory_order_acquire);
    return r != 0 && cancel_.load(std::memory_order_acquire) == r;
  }
  uint64_t running() const { return run_.load(std::memory_order_acquire); }

 private:
  void raise(uint64_t gen) {
    uint64_t c = cancel_.load(std::memory_order_acquire);
    while (c < gen && !cancel_.compare_exchange_weak(c, gen, std::memory_order_acq_rel)) {
    }
  }
  std::atomic<uint64_t> run_{0};
  std::atomic<uint64_t> cancel_{0};
};

// A one-shot statement timer: when d passes before the timer is destroyed, it cancels
// generation gen of gens. Destroying it disarms it; once the destructor returns the timer
// never touches gens again. A zero or negative d arms nothing. All timers share one task.
class stmtTimer {
 public:
  stmtTimer(stmtGens* gens, uint64_t gen, std::chrono::nanoseconds d);
  ~stmtTimer();
  stmtTimer(const stmtTimer&) = delete;
  stmtTimer& operator=(const stmtTimer&) = delete;

 private:
  uint64_t id_ = 0;  // 0: not armed
  std::chrono::steady_clock::time_point at_;
};

}  // namespace vorn::sql
