// Node-wide observation services: the operations log (recent entries in memory, node.log on
// disk, every entry published on "v_logs" and optionally handed to an error-report hook) and
// the session registry of live client connections (published on "v_sessions").
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "bus/bus.h"

namespace vorn::obs {

// One log entry; the JSON keys of "v_logs" are seq, ts, level and message.
struct Entry {
  uint64_t Seq = 0;  // 0 for the first entry of the process
  int64_t TS = 0;    // Unix milliseconds
  std::string Level;  // "DEBUG", "INFO", "WARN" or "ERROR"
  std::string Msg;
};

// The error-report hook: receives each entry's level and message.
using CaptureFn = std::function<void(std::string level, std::string message)>;

// The operations log. Logging never fails and never blocks on a subscriber; node.log lines
// are written under the log's mutex, so they appear in entry order.
class Log {
 public:
  // capacity: the entries kept in memory (at least 1). bus may be null: nothing is published.
  explicit Log(int capacity, bus::Bus* bus = nullptr);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  // Stops the capture worker after it has handed over the entries already queued.
  ~Log();

  // Appends every later entry to path (created with mode 0600, never truncated). An open or
  // status failure is returned and the log keeps its previous file, if any.
  ::vorn::Error ToFile(const std::string& path);
  // Sets the error-report hook (once, at start-up). It runs on one worker task fed by a
  // bounded queue: logging never waits for it, and entries are dropped while the queue is full.
  void SetCapture(CaptureFn fn);

  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) {
    Write("DEBUG", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) {
    Write("INFO", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    Write("WARN", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) {
    Write("ERROR", fmt::format(f, std::forward<Args>(args)...));
  }
  // Logs one already formatted entry at level.
  void Write(std::string_view level, std::string msg);

  // Copies of the last n entries, oldest first; all of them when n <= 0 or n >= their number.
  std::vector<Entry> Tail(int n) const;
  // Entries the capture worker could not take because its queue was full.
  uint64_t CaptureDropped() const;

 private:
  void rotateLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void captureLoop(std::stop_token st);

  bus::Bus* const bus_;
  mutable Mutex mu_;
  std::deque<Entry> buf_ ABSL_GUARDED_BY(mu_);  // oldest first
  uint64_t next_ ABSL_GUARDED_BY(mu_) = 0;
  const size_t cap_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;  // -1 when no file
  std::string path_ ABSL_GUARDED_BY(mu_);
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;
  std::string line_ ABSL_GUARDED_BY(mu_);  // reused for the file line
  std::string payload_ ABSL_GUARDED_BY(mu_);  // reused for the "v_logs" payload

  // The capture queue (lock order: mu_, then capMu_).
  CaptureFn capture_;  // set once before the worker starts
  mutable Mutex capMu_;
  std::condition_variable_any capCv_;
  std::deque<std::pair<std::string, std::string>> capQueue_ ABSL_GUARDED_BY(capMu_);
  uint64_t capDropped_ ABSL_GUARDED_BY(capMu_) = 0;
  std::jthread capWorker_;
};

// One live client connection.
struct Conn {
  uint64_t ID = 0;        // from 1
  std::string Protocol;   // "pg" or "ilp"
  std::string User;       // empty for line protocol
  std::string DB;
  std::string Addr;
  int64_t Since = 0;      // registration, Unix milliseconds
  uint64_t Queries = 0;
  std::string LastQuery;  // text of the last counted statement, its first 4 KiB at most
  double LastMs = 0;      // duration of the last statement
};

// The session registry. The registry-wide lock is taken only to register, deregister and
// list connections; a connection counts its statements through its own Tracker, under a
// lock of its own, and a statement event is built and published only while someone listens
// to "v_sessions".
class Sessions {
  struct live;

 public:
  // One registered connection's handle for its statements (empty: not registered; every
  // call then does nothing). Kept by the connection's task; List reads what it writes.
  class Tracker {
   public:
    Tracker() = default;
    // Counts one statement; the published text is cut to 117 bytes and "..." past 120 bytes.
    void Bump(std::string_view query) const;
    // Records the last statement's duration.
    void Time(double ms) const;
    explicit operator bool() const { return p_ != nullptr; }

   private:
    friend class Sessions;
    Tracker(std::shared_ptr<live> p, bus::Bus* bus) : p_(std::move(p)), bus_(bus) {}
    std::shared_ptr<live> p_;
    bus::Bus* bus_ = nullptr;
  };

  explicit Sessions(bus::Bus* bus = nullptr) : bus_(bus) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  uint64_t Register(std::string_view protocol, std::string_view user, std::string_view db,
                    std::string_view addr);
  // The statement handle of a registered connection (an empty one for an unknown id).
  Tracker Track(uint64_t id) const;
  // As the Tracker's, looking the id up first (an unknown id changes nothing).
  void Bump(uint64_t id, std::string_view query) { Track(id).Bump(query); }
  void Time(uint64_t id, double ms) { Track(id).Time(ms); }
  // The removed connection, or nullopt (and nothing published) for an unknown id.
  std::optional<Conn> Deregister(uint64_t id);
  // Copies of every live connection in id order.
  std::vector<Conn> List() const;
  // The node bus the registry publishes on (and the servers beside it publish and subscribe
  // through); may be null.
  bus::Bus* Bus() const { return bus_; }

 private:
  // One connection: who it is (set at registration, never changed) and its statements
  // (lock order: mu, then the bus mutex).
  struct live {
    Conn who;  // its statement fields unused
    Mutex mu;
    uint64_t queries ABSL_GUARDED_BY(mu) = 0;
    std::string lastQuery ABSL_GUARDED_BY(mu);
    double lastMs ABSL_GUARDED_BY(mu) = 0;
    bool gone ABSL_GUARDED_BY(mu) = false;  // deregistered: later statements are not counted
    std::string payload ABSL_GUARDED_BY(mu);  // reused for the statement event
  };

  bus::Bus* const bus_;
  mutable Mutex mu_;
  uint64_t next_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<live>> conns_ ABSL_GUARDED_BY(mu_);
  std::string payload_ ABSL_GUARDED_BY(mu_);
};

namespace detail {
inline constexpr int64_t maxFileBytes = 8388608;
// Rotated files kept beside node.log: node.log.1 (the newest) to node.log.5.
inline constexpr int kKeptFiles = 5;
// The longest message an entry keeps; a longer one is cut at a character boundary and ends
// in "…" (error texts quote client input of any length).
inline constexpr size_t kMaxMessageBytes = 512;
// The longest last statement a connection keeps (cut like a log message).
inline constexpr size_t kMaxLastQuery = 4096;
inline constexpr size_t kCaptureQueue = 1024;
// "2006-01-02T15:04:05.000Z" for a time in Unix milliseconds, UTC.
std::string LogTime(int64_t ms);
}  // namespace detail

}  // namespace vorn::obs
