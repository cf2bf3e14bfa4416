// The cancel watch of a console request that runs SQL or reads a table: a task that cancels
// the session's running statement when the client goes away, when shut-down cancels what
// still runs, and when the request ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "server/http_server.h"
#include "sql/sql.h"

namespace vorn::server {

class cancelWatch {
 public:
  cancelWatch(sql::Session& sess, const httpResponse& w)
      : sess_(sess), t_([this, &w](std::stop_token stop) { run(stop, w); }) {}
  ~cancelWatch() {
    t_.request_stop();
    t_.join();
    sess_.Cancel();
  }
  cancelWatch(const cancelWatch&) = delete;
  cancelWatch& operator=(const cancelWatch&) = delete;

 private:
  // Polls every 50 ms; the end of the request wakes it at once. Once the request should stop
  // it cancels at every poll: a cancel that lands before the request's statement has begun is
  // spent on no statement, and the next poll then reaches the statement.
  void run(std::stop_token stop, const httpResponse& w) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      if (w.CancelRequested()) sess_.Cancel();
      cv_.wait_for(lk, stop, std::chrono::milliseconds(50), [] { return false; });
    }
  }
  sql::Session& sess_;
  std::mutex mu_;  // only for the wait
  std::condition_variable_any cv_;
  std::jthread t_;
};

}  // namespace vorn::server
