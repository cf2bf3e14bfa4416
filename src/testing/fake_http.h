// A loopback HTTP endpoint for tests: records every request (method, target, headers, body)
// and answers each with 200 and "{}", one request per connection.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

class FakeHTTP {
 public:
  struct Request {
    std::string Method, Target, Headers, Body;
  };
  FakeHTTP();
  ~FakeHTTP();
  FakeHTTP(const FakeHTTP&) = delete;
  FakeHTTP& operator=(const FakeHTTP&) = delete;

  int Port() const { return port_; }
  std::vector<Request> Requests() const;

 private:
  void serve();
  void handle(int c);

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace vorn::testing
