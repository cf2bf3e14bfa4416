// Error reporting to a service that speaks the Sentry protocol ("brume" in the node's
// configuration): DSN parsing, message events sent as envelopes over HTTP(S) by one worker
// thread from a bounded queue, flushing with a deadline, the operations-log hook and the
// node-metrics event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"

namespace vorn::brume {

// scheme://public_key[:secret_key]@host[:port][/path]/project_id
struct DSN {
  std::string Scheme;  // "http" or "https"
  std::string PublicKey;
  std::string SecretKey;
  std::string Host;  // without brackets for IPv6
  int Port = 0;      // the scheme's default when the DSN names none
  std::string Path;  // prefix before the project, "" or "/a/b"
  std::string ProjectID;

  // Where envelopes are posted: scheme://host:port/path/api/<project>/envelope/
  std::string EnvelopeURL() const;
};

Result<DSN> ParseDSN(std::string_view text);

// One message event. Each event is its own scope: its level and tags reach no other event.
struct Event {
  std::string Message;
  std::string Level = "info";  // "debug", "info", "warning", "error" or "fatal"
  std::vector<std::pair<std::string, std::string>> Tags;
};

struct Options {
  std::string DSN;
  std::string Release;     // e.g. "vorn-db-server@0.3.18"
  std::string ServerName;  // the host name when empty
  size_t QueueSize = 256;  // events waiting beyond this are dropped, never blocking the caller
  std::chrono::milliseconds Timeout{5000};  // per request
};

class Client {
 public:
  // Fails for an unusable DSN; starts the worker thread.
  static Result<std::unique_ptr<Client>> New(Options options);
  // Stops the worker, abandoning a request in flight and the events still queued (call Flush
  // first to send them).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the event for sending; false when the queue is full (the event is dropped).
  // Never blocks on the network. Safe from any thread.
  bool Capture(Event event);
  // Waits until every event queued so far was sent or failed, at most timeout; true when
  // the queue drained in time.
  bool Flush(std::chrono::milliseconds timeout);

  // Counters: events the service accepted, events it refused or that could not be sent,
  // events dropped because the queue was full or the service asked to wait.
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

  // The envelope of one event as it is posted (exposed for tests and debugging).
  std::string Envelope(const Event& event, std::string_view eventID, double timestamp) const;

 private:
  Client(Options options, DSN dsn);
  void run(std::stop_token stop);
  bool post(const std::string& body);
  Result<std::string> pinnedAddresses() const;

  const Options options_;
  const DSN dsn_;
  const std::string url_;
  const std::string authHeader_;

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> queue_ ABSL_GUARDED_BY(mu_);
  bool inFlight_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point quietUntil_ ABSL_GUARDED_BY(mu_){};  // the service's Retry-After

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0}, failed_{0}, dropped_{0};
  void* multi_ = nullptr;  // the worker's transfer loop; woken from the destructor
  void* curl_ = nullptr;   // the worker's reused handle, only touched by the worker
  std::jthread worker_;   // last: started after everything above exists
};

// The operations-log hook: an entry with level "DEBUG", "INFO", "WARN" or "ERROR" goes out
// as a message event when all is set or the level is WARN or ERROR, with the event level
// "warning" for WARN, "error" for ERROR and "info" otherwise. It only queues.
std::function<void(std::string_view level, std::string_view message)> LogHook(std::shared_ptr<Client> client,
                                                                              bool all);

// Starts reporting for the node: the client, or nullptr after warn("brume reporting off: ...")
// when the DSN cannot be used.
std::shared_ptr<Client> StartReporting(Options options, const std::function<void(const std::string&)>& warn);

// The "node-metrics" event of this process: tags metric=node, heap_mb (bytes in use by the
// allocator), sys_mb (bytes the allocator obtained from the system), threads (live threads)
// and gc_cycles (always 0: the allocator has no collection cycles).
Event MetricsEvent();
// Sends MetricsEvent every period, the first one period after the start, until stop.
void RunMetrics(std::stop_token stop, Client& client, std::chrono::milliseconds period);

}  // namespace vorn::brume
