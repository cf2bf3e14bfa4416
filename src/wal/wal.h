// The write-ahead log: one append-only file of atomic batches of opaque payloads, each
// payload in a frame with its length and CRC-32C. Appends are immediate (each batch written
// and fsynced by its caller) or group-committed by a flusher thread (one write and one fsync
// for everything queued since the last flush); an asynchronous flag lets group-commit
// appenders return before their frames are durable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/base.h"

namespace vorn::wal {

// "wal: corrupt frame"; replay wraps it with the offset of the bad frame.
extern const Error ErrCorrupt;
// "wal: log is closed"
extern const Error ErrClosed;
// "wal: payload exceeds 67108864 bytes"
extern const Error ErrTooLarge;

struct Options {
  // Greater than zero turns group commit on; the value is not otherwise used.
  std::chrono::nanoseconds GroupCommit{0};
  // The initial value of the asynchronous flag.
  bool Async = false;
  // The flusher's tick; zero or negative means 100 ms.
  std::chrono::nanoseconds CommitInterval{0};
  // Receives warning lines of Open (a zero-filled tail cut); may be empty.
  std::function<void(std::string_view line)> Warn;
};

class Log;

namespace detail {
class logFile;       // the file beneath a log (log_file.h)
struct logAccess;    // the package's own way in, for tests over a fake file
}  // namespace detail

// Opens or creates the log at path (mode 0644, contents kept), hands every payload of every
// committed batch to replay (when given) in file order, cuts the file after the last
// committed batch and positions there for appending. A tail of nothing but zero bytes after
// the last committed batch is cut too, with a line to opts.Warn. With group commit it starts the
// flusher. Each payload handed to replay is the callback's to keep.
Result<std::unique_ptr<Log>> Open(const std::string& path, Options opts,
                                  std::function<Error(std::string payload)> replay);

class Log {
 public:
  ~Log();  // closes the log when Close was not called
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends the payloads as one atomic batch, in order. Immediate mode and group commit with
  // the asynchronous flag clear return once the batch (and everything queued before it) is
  // written and fsynced; with the flag set a group-commit append returns once queued.
  Error AppendBatch(std::span<const std::string_view> payloads);
  Error AppendBatch(std::span<const std::string> payloads);
  Error AppendBatch(std::initializer_list<std::string_view> payloads);

  // Takes effect for appends that start afterwards, and only with group commit.
  void SetAsync(bool async) { async_.store(async); }

  // With group commit flushes the queued frames now and returns the flush's error, else the
  // sticky error; without group commit returns success at once.
  Error Flush();

  // Marks the log closed, lets the flusher write what was queued before, and closes the
  // file. Returns the sticky error, when a write failed (the final flush included), joined
  // with the close error: frames acknowledged to asynchronous appenders that never reached
  // the file are not reported as success. A second Close returns ErrClosed. Callers must not close while one of their own
  // appends is still running.
  Error Close();

 private:
  struct group;
  friend struct detail::logAccess;

  Log(std::unique_ptr<detail::logFile> file, Options opts);
  template <class S>
  Error appendBatch(std::span<const S> payloads);
  Error writeNow(const std::string& frames);
  Error writeFrames(const std::string& data, bool rollbackAllowed);
  Error setSticky(const Error& err);
  Error groupFlush();
  void kickFlusher();
  void runFlusher();
  bool groupCommit() const { return opts_.GroupCommit.count() > 0; }

  std::unique_ptr<detail::logFile> file_;
  Options opts_;

  std::mutex wmu_;          // held while frames go to the file; taken before mu_
  std::string flushBuf_;    // guarded by wmu_: the group being written, kept for its capacity

  std::mutex mu_;           // guards the next four fields
  std::string pend_;        // frames queued for the next flush (group commit)
  std::shared_ptr<group> batch_;  // the group whose frames are in pend_, or none
  Error err_;               // sticky: the first failure that left the log unusable
  bool closed_ = false;

  std::atomic<bool> async_{false};

  // Group commit: a capacity-1 wake-up (kicked_), the done signal set by Close, and the
  // flusher thread, whose end is the stopped signal (Close joins it).
  std::mutex kmu_;
  std::condition_variable kcv_;
  std::atomic<bool> kicked_{false};
  bool done_ = false;  // guarded by kmu_
  std::thread flusher_;
};

}  // namespace vorn::wal
