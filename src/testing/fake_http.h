// A loopback HTTP endpoint for tests: records every request (method, target, headers, body)
// and answers each with a set status (200 by default) and body ("{}" by default), one request
// per connection. While held (Hold) it receives requests but keeps the answers back until
// Release; a body may also stall part-way (SetBody with stallAt) until Release.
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
  // Waits until n requests have arrived (their answers may still be held).
  std::vector<Request> WaitFor(size_t n) const;
  // The status of later answers, with extra header lines (each ending in "\r\n").
  void SetStatus(int status, std::string extraHeaders = "");
  // The body of later answers, sent with its Content-Length. With stallAt, an answer sends its
  // head and that many body bytes, then waits for Release (or the end) before the rest, which
  // a client that hung up meanwhile does not get.
  void SetBody(std::string body, size_t stallAt = std::string::npos);
  // Waits until an answer has sent its bytes up to the stall.
  void WaitStalled() const;
  void Hold();
  void Release();

 private:
  void serve();
  void handle(int c);

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  int status_ = 200;               // guarded by mu_
  std::string extra_;              // guarded by mu_
  std::string body_ = "{}";        // guarded by mu_
  size_t stallAt_ = std::string::npos;  // guarded by mu_
  bool stalled_ = false;           // guarded by mu_: an answer waits at stallAt_
  bool held_ = false;              // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::jthread thread_;
};

}  // namespace vorn::testing
