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
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"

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
class Pending;

// One batch built in place: each payload is appended straight into its frame, so that
// appending the batch copies nothing more. A Batch is reused: AppendBatch leaves it empty
// (with a buffer of the log's to fill next).
class Batch {
 public:
  // Starts the next payload and returns the buffer to append its bytes to; nothing else may
  // be done to the buffer until End.
  std::string& Begin();
  // Ends the payload begun last, filling its frame header. ErrTooLarge when it is longer than
  // the largest payload; the batch then cannot be appended.
  Error End();
  size_t Payloads() const { return n_; }
  size_t Bytes() const { return buf_.size(); }
  void Clear();

 private:
  friend class Log;
  std::string buf_;  // whole frames, the last one's continuation bit still set
  size_t open_ = 0;  // the header offset of the payload begun last
  size_t last_ = 0;  // the header offset of the last ended payload
  size_t n_ = 0;
  bool tooLarge_ = false;
};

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
  // The same for a batch built in place, with the same guarantees; the batch is left empty,
  // also on failure.
  Error AppendBatch(Batch& batch);

  // Queues a batch built in place for the group's flush and returns without waiting for it:
  // Wait of the answer tells when it is durable. For callers that publish the batch's effect
  // before it is durable, so that a later batch may build on it: the batch's frames can then
  // never be taken back, so a failed flush of its group leaves the log refusing everything
  // (no disk-full undo). Without group commit, or with the asynchronous flag set, it behaves
  // as AppendBatch and the answer has nothing left to wait for.
  Result<Pending> Enqueue(Batch& batch);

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
  friend class Pending;

  Log(std::unique_ptr<detail::logFile> file, Options opts);
  template <class S>
  Error appendBatch(std::span<const S> payloads);
  // Queues or writes one batch's frames. With group commit frames is taken, and left empty
  // or (wantSpare) holding a spare buffer of the log's.
  Error appendFrames(std::string& frames, bool wantSpare);
  // Hands a spare buffer to an appender, when one is kept.
  void takeSpareLocked(std::string& into) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Error writeNow(const std::string& frames);
  Error writeFrames(const std::string& data, bool rollbackAllowed);
  Error setSticky(const Error& err);
  // What one group flush wrote: its result, how many batches of the common queue it carried,
  // and whether anything was left queued.
  struct flushed {
    Error err;
    size_t batches = 0;
    bool more = false;
  };
  // One write and one fsync: the common queue, with bulk batches up to a bound on their turn
  // (see the definition); everything queued when all is set.
  flushed groupFlush(bool all);
  void kickFlusher();
  void runFlusher();
  bool groupCommit() const { return opts_.GroupCommit.count() > 0; }

  std::unique_ptr<detail::logFile> file_;
  Options opts_;

  Mutex wmu_;  // held while frames go to the file; taken before mu_
  std::string flushBuf_ ABSL_GUARDED_BY(wmu_);  // the group being written, kept for its capacity
  std::vector<std::string> flushList_ ABSL_GUARDED_BY(wmu_);  // the batches of the group being written

  Mutex mu_;
  // The batches queued for the next flush (group commit), each one buffer of whole frames,
  // moved in without a copy; the flusher joins them into one write.
  std::vector<std::string> pend_ ABSL_GUARDED_BY(mu_);
  size_t pendBytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Written batches' buffers, handed back to appenders.
  std::vector<std::string> spare_ ABSL_GUARDED_BY(mu_);
  size_t spareBytes_ ABSL_GUARDED_BY(mu_) = 0;  // their capacities
  std::shared_ptr<group> batch_ ABSL_GUARDED_BY(mu_);  // the group whose frames are in pend_, or none
  // Large batches whose appenders wait for them (a bulk load's), each with a group of its own,
  // queued apart from pend_ so that small commits are not written and synced behind them.
  struct bulkBatch {
    std::string frames;
    std::shared_ptr<group> g;
  };
  std::deque<bulkBatch> bulk_ ABSL_GUARDED_BY(mu_);
  size_t bulkBytes_ ABSL_GUARDED_BY(mu_) = 0;
  int bulkPassed_ ABSL_GUARDED_BY(mu_) = 0;  // flushes without bulk batches while some waited
  std::vector<bulkBatch> bulkFlush_ ABSL_GUARDED_BY(wmu_);  // the bulk batches being written
  Error err_ ABSL_GUARDED_BY(mu_);  // sticky: the first failure that left the log unusable
  bool closed_ ABSL_GUARDED_BY(mu_) = false;

  std::atomic<bool> async_{false};

  // Group commit: a capacity-1 wake-up (kicked_), the done signal set by Close, and the
  // flusher thread, whose end is the stopped signal (Close joins it).
  Mutex kmu_;
  std::condition_variable kcv_;
  std::atomic<bool> kicked_{false};
  bool done_ ABSL_GUARDED_BY(kmu_) = false;
  std::thread flusher_;
};

// A batch queued by Enqueue. Wait blocks until its group's flush has finished and returns its
// result; later calls return the same. A default Pending has nothing to wait for.
class Pending {
 public:
  Pending() = default;
  Error Wait();

 private:
  friend class Log;
  std::shared_ptr<Log::group> g_;
  Error err_;
  bool waited_ = false;
};

}  // namespace vorn::wal
