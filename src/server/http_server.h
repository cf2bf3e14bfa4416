// The console's HTTP/1.1 server: one thread per connection (plain or TLS), keep-alive with
// idle and header deadlines, answers buffered whole or streamed frame by frame, and a graceful
// shut-down that cancels what does not end in time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "server/http_wire.h"
#include "server/stream.h"
#include "server/tls.h"

namespace vorn::server {

class httpServer;

// One answer. Until Flush is called the answer is buffered and sent whole when the handler
// returns (with a Content-Length, or chunked when compressed); the first Flush sends the
// status and headers and switches to chunked frames, each Flush sending what was written since.
class httpResponse {
 public:
  httpResponse(Stream& s, int fd, const std::atomic<bool>* stopping, const std::atomic<bool>* cancelling)
      : s_(s), fd_(fd), stopping_(stopping), cancelling_(cancelling) {}

  // Replaces every header of that name.
  void Set(std::string_view name, std::string_view value);
  // Adds one more header of that name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first header of that name, empty when absent.
  std::string_view Get(std::string_view name) const;

  // The first status wins; a body write implies 200.
  void WriteHeader(int status);
  void Write(std::string_view b);
  // Sends the headers (first call) and the body written so far as one chunk. An error once
  // the client is gone or a write missed its deadline.
  Error Flush();
  // The body is gzip-compressed when it is sent whole.
  void SetGzip() { gzip_ = true; }

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  bool Streaming() const { return streaming_; }
  // The client hung up (a zero-time poll of the socket).
  bool ClientGone() const;
  // The server is shutting down: streams end.
  bool Stopping() const { return stopping_ != nullptr && stopping_->load(); }
  // The request should stop: its client is gone, or shut-down cancels what still runs.
  bool CancelRequested() const {
    return ClientGone() || (cancelling_ != nullptr && cancelling_->load());
  }
  int Fd() const { return fd_; }

  // Sends the whole answer when nothing was flushed, else the last chunk; called once by the
  // server after the handler returned.
  Error Finish(bool keepAlive, bool headRequest);

 private:
  std::string headLines(bool chunked, bool keepAlive, size_t contentLength);
  Stream& s_;
  int fd_;
  const std::atomic<bool>* stopping_;
  const std::atomic<bool>* cancelling_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool gzip_ = false;
  bool broken_ = false;
};

using httpHandler = std::function<void(const httpRequest&, httpResponse&)>;

struct httpOptions {
  httpLimits Limits;
  // Each write waits at most this long for the client (frames of event streams included).
  std::chrono::milliseconds WriteTimeout{10000};
  std::shared_ptr<TLSConfig> TLS;  // none: plain HTTP
};

class httpServer {
 public:
  httpServer(httpHandler handler, httpOptions opts) : handler_(std::move(handler)), opts_(std::move(opts)) {}
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;
  ~httpServer();

  // Accepts connections until the listener is shut down; each runs on a thread of its own.
  Error Serve(int listenFD);
  // Graceful stop: no new connections or requests, idle connections closed, streams told to
  // end; requests still running after half of the deadline are cancelled, and sockets of those
  // left at the deadline are shut. Returns how many connections are still running.
  int Shutdown(std::chrono::nanoseconds deadline);

 private:
  struct liveConn {
    int fd = -1;
    bool busy = false;  // guarded by mu_
  };
  void handle(int fd);
  // Marks the connection busy unless the server is stopping (false: close it).
  bool beginRequest(liveConn* c);
  void endRequest(liveConn* c);
  bool waitIdle(std::chrono::steady_clock::time_point until);

  httpHandler handler_;
  httpOptions opts_;
  std::atomic<int> listenFD_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cancelling_{false};
  Mutex mu_;
  std::condition_variable cv_;
  std::set<liveConn*> conns_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vorn::server
