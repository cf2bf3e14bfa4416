// The line-protocol ingest server: the accept loop, one task per connection reading lines,
// the write of each line as one observation of a time-series table of one database, and the
// ingest report on v_sessions. The protocol is write-only: nothing is ever sent back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/mutex.h"
#include "server/pg_slots.h"

namespace vorn::dbm {
class DB;
class Manager;
}  // namespace vorn::dbm
namespace vorn::obs {
class Log;
class Sessions;
}  // namespace vorn::obs
namespace vorn::server {

// Opens a database by name for a server.
class DBResolver {
 public:
  virtual ~DBResolver() = default;
  virtual Result<std::shared_ptr<dbm::DB>> Open(std::string_view name) = 0;
};

// The database manager as a resolver.
class ManagerResolver final : public DBResolver {
 public:
  explicit ManagerResolver(dbm::Manager* m) : m_(m) {}
  Result<std::shared_ptr<dbm::DB>> Open(std::string_view name) override;

 private:
  dbm::Manager* m_;
};

class ilpWriter;

class ILPServer {
 public:
  DBResolver* DBs = nullptr;
  std::string Name;                  // the database every line is written into
  obs::Log* Obs = nullptr;           // connect, disconnect and dropped-line lines; may be null
  // Registers each connection; its bus carries the ingest report. May be null.
  obs::Sessions* Conns = nullptr;
  // How long a connection may stay silent, or take to deliver one line.
  std::chrono::nanoseconds IdleTimeout = std::chrono::minutes(5);
  std::chrono::nanoseconds ReportEvery = std::chrono::seconds(2);
  // Connections served at once (they need no credentials): one more is closed at once, with a
  // log line at most once a second.
  int MaxConns = 1024;

  ILPServer() = default;
  ILPServer(const ILPServer&) = delete;
  ILPServer& operator=(const ILPServer&) = delete;
  ~ILPServer();

  // Accepts connections until accepting fails; each runs on a task of its own. No error when
  // the listener was shut down or closed (or Shutdown ran), else the accept error. While it
  // runs, and when the bus is set, the ingest report is published every ReportEvery.
  Error Serve(int listenFD);
  // One accepted connection, to its end; closes fd.
  void handle(int fd);
  // Writes one line (already trimmed, not blank, not a comment) on its own. No error means
  // the row was appended.
  Error IngestLine(std::string_view line);

  // Stops the server: the listener stops accepting, every connection stops reading, writes
  // the lines it has already read and ends. Returns once every connection task (and Serve)
  // has ended; later connections are closed at once.
  void Shutdown();

  // Lines written since the last report (the report takes and clears it).
  int64_t PendingRows() const { return rows_.load(std::memory_order_relaxed); }

 private:
  friend class ilpWriter;
  bool trackConn(int fd);
  void untrackConn(int fd);
  bool stopping();
  void connDone();

  std::atomic<int64_t> rows_{0};
  onceASecond refusedNote_;

  Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool serving_ ABSL_GUARDED_BY(mu_) = false;
  int listenFD_ ABSL_GUARDED_BY(mu_) = -1;
  int live_ ABSL_GUARDED_BY(mu_) = 0;  // connection tasks running
  std::set<int> connFDs_ ABSL_GUARDED_BY(mu_);  // sockets of live connections
};

}  // namespace vorn::server
