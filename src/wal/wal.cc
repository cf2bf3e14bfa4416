// The log: frame building, immediate writes, group commit with its flusher thread, the
// rollback of rejected writes and the sticky failure rule.
//
// Frames written (no file header; every integer little-endian):
//
//   u32  length word   bits 0..30 payload length (at most 67108864); bit 31 (contFlag) on
//                      every frame of a batch but its last
//   u32  CRC-32C of the payload
//   ...  payload
//
// A batch's frames are built in one buffer holding exactly its sum(8 + length) bytes (by
// AppendBatch from its payloads, or in place by a Batch) and always reach the file
// contiguously, so a batch is committed exactly when its last frame is whole.
#include "wal/wal.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/thread_weight.h"
#include "fsutil/fsutil.h"
#include "wal/log_file.h"

namespace vorn::wal {

const Error ErrCorrupt = Error::Sentinel("wal: corrupt frame");
const Error ErrClosed = Error::Sentinel("wal: log is closed");
const Error ErrTooLarge =
    Error::Sentinel(fmt::format("wal: payload exceeds {} bytes", detail::maxFrame));

namespace {

constexpr std::chrono::nanoseconds defaultCommitInterval = std::chrono::milliseconds(100);
// The most the flusher waits for a group to gather (see runFlusher).
constexpr std::chrono::nanoseconds kMaxGather = std::chrono::milliseconds(1);
// A flush buffer above this is given back after use rather than kept for the next group.
constexpr size_t kKeepFlushBuffer = 4 << 20;
// Written batches' buffers kept for the next appenders: at most this many, each at most this
// large, all of them together at most kSpareBytes (bulk loads' buffers would otherwise fill
// the list and every appender's batch with buffers of their size).
constexpr size_t kSpareBuffers = 64;
constexpr size_t kKeepSpareBuffer = 1 << 20;
constexpr size_t kSpareBytes = 4 << 20;
// A batch of at least this many bytes whose appender waits for it goes to the bulk queue.
constexpr size_t kBulkBatch = 64 << 10;
// The bulk batches one flush carries: at least one, past it no more than this many bytes. An
// fsync costs about the same up to a few hundred KiB and grows with the bytes past that.
constexpr size_t kBulkFlushBytes = 512 << 10;
// Flushes of the common queue alone while bulk batches wait, before they have their turn.
constexpr int kBulkPasses = 2;

bool isDiskFull(const Error& err) {
  int e = err.Errno();
  return e == ENOSPC || e == EDQUOT;
}

void putHeader(char* at, uint32_t word, std::string_view payload) {
  StoreU32(at, word);
  StoreU32(at + 4, Crc32c(payload));
}

template <class S>
std::string buildFrames(std::span<const S> payloads) {
  size_t total = 0;
  for (const S& p : payloads) total += detail::frameHeaderSize + p.size();
  std::string out;
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    char* q = buf;
    for (size_t i = 0; i < payloads.size(); i++) {
      std::string_view p = payloads[i];
      uint32_t word = uint32_t(p.size());
      if (i + 1 < payloads.size()) word |= detail::contFlag;
      putHeader(q, word, p);
      if (!p.empty()) std::memcpy(q + detail::frameHeaderSize, p.data(), p.size());
      q += detail::frameHeaderSize + p.size();
    }
    return total;
  });
  return out;
}

}  // namespace

std::string& Batch::Begin() {
  open_ = buf_.size();
  buf_.append(detail::frameHeaderSize, '\0');
  return buf_;
}

Error Batch::End() {
  size_t len = buf_.size() - open_ - detail::frameHeaderSize;
  if (len > detail::maxFrame) {
    tooLarge_ = true;
    return ErrTooLarge;
  }
  // Every frame carries the continuation bit until the batch is appended, which clears it on
  // the last one.
  std::string_view payload(buf_.data() + open_ + detail::frameHeaderSize, len);
  putHeader(buf_.data() + open_, uint32_t(len) | detail::contFlag, payload);
  last_ = open_;
  n_++;
  return Error();
}

void Batch::Clear() {
  if (buf_.capacity() > kKeepFlushBuffer) {
    std::string().swap(buf_);  // do not keep a huge batch's buffer around
  } else {
    buf_.clear();
  }
  open_ = last_ = n_ = 0;
  tooLarge_ = false;
}

// One group of appenders: everyone whose frames went into pend_ before the flusher took it.
struct Log::group {
  std::atomic<uint32_t> done{0};  // the signal: 1 once the flush has finished
  Error err;                      // the flush's result, written before done
  bool asyncAcknowledged = false;  // guarded by the log's mu_: an appender returned before the flush

  // The signal is a bare futex: std::atomic::wait spins and yields before it sleeps, which
  // costs dozens of waiting appenders real CPU while the flusher's fsync runs.
  //
  // The wake-up fans out as a tree: the flusher wakes at most kFlusherWakes sleepers and every
  // sleeper woken passes the wake-up on to kPassOnWakes more before it returns. Waking a
  // sleeper costs the waker a few microseconds (an inter-processor interrupt, dearer still in
  // a virtual machine); a flusher that woke a group of 60 itself spent longer on that than on
  // the group's fsync, and the next group's write and fsync waited for it. Nobody can start
  // sleeping once done is set and every woken sleeper wakes more, so none is left asleep.
  static constexpr int kFlusherWakes = 8;
  static constexpr int kPassOnWakes = 2;
  void finish(const Error& result) {
    err = result;
    done.store(1, std::memory_order_release);
    wake(kFlusherWakes);
  }
  Error wait() {
    bool slept = false;
    while (done.load(std::memory_order_acquire) == 0) {
      ::syscall(SYS_futex, &done, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      slept = true;
    }
    if (slept) wake(kPassOnWakes);
    return err;
  }
  void wake(int n) { ::syscall(SYS_futex, &done, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word");

Log::Log(std::unique_ptr<detail::logFile> file, Options opts)
    : file_(std::move(file)), opts_(opts), async_(opts.Async) {}

Log::~Log() {
  bool open;
  {
    MutexLock lk(mu_);
    open = !closed_;
  }
  if (open) (void)Close();
}

Error Log::AppendBatch(std::span<const std::string_view> payloads) {
  return appendBatch(payloads);
}
Error Log::AppendBatch(std::span<const std::string> payloads) { return appendBatch(payloads); }
Error Log::AppendBatch(std::initializer_list<std::string_view> payloads) {
  return appendBatch(std::span<const std::string_view>(payloads.begin(), payloads.size()));
}

template <class S>
Error Log::appendBatch(std::span<const S> payloads) {
  if (payloads.empty()) return Error();
  for (const S& p : payloads) {
    if (p.size() > detail::maxFrame) return ErrTooLarge;
  }
  std::string frames = buildFrames(payloads);
  return appendFrames(frames, false);
}

Error Log::AppendBatch(Batch& batch) {
  struct clear {
    Batch& b;
    ~clear() { b.Clear(); }
  } cleared{batch};
  if (batch.tooLarge_) return ErrTooLarge;
  if (batch.n_ == 0) return Error();
  char* last = batch.buf_.data() + batch.last_;
  StoreU32(last, LoadU32(last) & ~detail::contFlag);
  return appendFrames(batch.buf_, true);
}

Result<Pending> Log::Enqueue(Batch& batch) {
  struct clear {
    Batch& b;
    ~clear() { b.Clear(); }
  } cleared{batch};
  Pending p;
  if (batch.tooLarge_) return std::unexpected(ErrTooLarge);
  if (batch.n_ == 0) return p;
  if (!groupCommit() || async_.load()) {
    RETURN_IF_ERROR(AppendBatch(batch));
    return p;
  }
  char* last = batch.buf_.data() + batch.last_;
  StoreU32(last, LoadU32(last) & ~detail::contFlag);
  {
    MutexLock lk(mu_);
    if (closed_) return std::unexpected(ErrClosed);
    if (!err_.ok()) return std::unexpected(err_);
    pendBytes_ += batch.buf_.size();
    pend_.push_back(std::move(batch.buf_));
    takeSpareLocked(batch.buf_);
    if (!batch_) batch_ = std::make_shared<group>();
    p.g_ = batch_;
    p.g_->asyncAcknowledged = true;  // its effect is published before the flush
  }
  kickFlusher();
  return p;
}

Error Pending::Wait() {
  if (waited_) return err_;
  waited_ = true;
  if (g_) err_ = g_->wait();
  g_.reset();
  return err_;
}

Error Log::appendFrames(std::string& frames, bool wantSpare) {
  if (!groupCommit()) return writeNow(frames);

  std::shared_ptr<group> g;
  bool async;
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosed;
    if (!err_.ok()) return err_;
    async = async_.load();
    // The frames are moved in, not copied: a batch's frames stay contiguous and never
    // interleave with another batch's. A large batch that is waited for may be written after
    // batches queued later: nothing can rely on it before its append returns.
    if (!async && frames.size() >= kBulkBatch) {
      g = std::make_shared<group>();
      bulkBytes_ += frames.size();
      bulk_.push_back(bulkBatch{std::move(frames), g});
    } else {
      pendBytes_ += frames.size();
      pend_.push_back(std::move(frames));
      if (!batch_) batch_ = std::make_shared<group>();
      g = batch_;
      if (async) g->asyncAcknowledged = true;
    }
    if (wantSpare) takeSpareLocked(frames);
  }
  kickFlusher();
  if (async) return Error();
  return g->wait();
}

void Log::takeSpareLocked(std::string& into) {
  if (spare_.empty()) return;
  spareBytes_ -= spare_.back().capacity();
  into = std::move(spare_.back());
  spare_.pop_back();
}

Error Log::writeNow(const std::string& frames) {
  MutexLock w(wmu_);
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosed;
    if (!err_.ok()) return err_;
  }
  return writeFrames(frames, /*rollbackAllowed=*/true);
}

Error Log::setSticky(const Error& err) {
  MutexLock lk(mu_);
  if (err_.ok()) err_ = err;
  return err;
}

// Called with wmu_ held. A disk-full rejection may be undone (truncate back, seek back, fsync)
// and leave the log usable; every other failure, or a failed undo, makes the log refuse
// everything afterwards, because what reached the file is no longer known.
Error Log::writeFrames(const std::string& data, bool rollbackAllowed) {
  Result<int64_t> pos = file_->Seek(0, SEEK_CUR);
  if (!pos) return setSticky(pos.error());

  detail::WriteResult wr = file_->Write(data);
  Error err = wr.err;
  if (err.ok() && wr.n < data.size()) err = fsutil::ErrShortWrite;
  if (err.ok()) err = file_->Sync();
  if (err.ok()) return Error();

  if (rollbackAllowed && isDiskFull(err)) {
    Error undo = file_->Truncate(*pos);
    if (undo.ok()) {
      if (Result<int64_t> back = file_->Seek(*pos, SEEK_SET); !back) undo = back.error();
    }
    if (undo.ok()) undo = file_->Sync();
    if (undo.ok()) return err;
    return setSticky(Error::Join(
        err, Wrapf(undo, "wal: failed to roll back rejected write: {}", undo.message())));
  }
  return setSticky(err);
}

// A flush writes the common queue (small commits, and every batch whose effect was published
// before it is durable) in queue order. Bulk batches have their turn when the common queue is
// empty or has been flushed kBulkPasses times in a row while they waited: then the common
// queue goes first in the same write, followed by bulk batches up to kBulkFlushBytes. A small
// commit thus waits behind a bounded amount of bulk bytes, and bulk loads still get every
// third flush at least. Batches queued after a published one never overtake it (they may
// build on its effect): only bulk batches, whose appenders still wait, are overtaken.
Log::flushed Log::groupFlush(bool all) {
  MutexLock w(wmu_);
  std::shared_ptr<group> g;
  Error sticky;
  flushed out;
  {
    MutexLock lk(mu_);
    const bool bulkTurn = all || (!bulk_.empty() && (pend_.empty() || bulkPassed_ >= kBulkPasses));
    flushList_.swap(pend_);  // pend_ takes over the empty list of the last flush
    pendBytes_ = 0;
    g = std::move(batch_);
    out.batches = flushList_.size();
    if (bulkTurn) {
      size_t bytes = 0;
      while (!bulk_.empty() &&
             (all || bulkFlush_.empty() || bytes + bulk_.front().frames.size() <= kBulkFlushBytes)) {
        bytes += bulk_.front().frames.size();
        bulkBytes_ -= bulk_.front().frames.size();
        bulkFlush_.push_back(std::move(bulk_.front()));
        bulk_.pop_front();
      }
      bulkPassed_ = 0;
    } else if (!bulk_.empty()) {
      bulkPassed_++;
    }
    out.more = !pend_.empty() || !bulk_.empty();
    sticky = err_;
  }
  if (g || !bulkFlush_.empty()) {
    // The batches go out in that order with one write: a lone batch from its own buffer,
    // several joined into the flush buffer (outside mu_, so appenders do not wait).
    const size_t count = flushList_.size() + bulkFlush_.size();
    const std::string* data = !flushList_.empty() ? &flushList_[0] : &bulkFlush_[0].frames;
    if (count > 1) {
      size_t total = 0;
      for (const std::string& b : flushList_) total += b.size();
      for (const bulkBatch& b : bulkFlush_) total += b.frames.size();
      flushBuf_.clear();
      flushBuf_.reserve(total);
      for (const std::string& b : flushList_) flushBuf_.append(b);
      for (const bulkBatch& b : bulkFlush_) flushBuf_.append(b.frames);
      data = &flushBuf_;
    }
    // Frames of a group that told an appender "accepted" can never be taken back.
    const bool acknowledged = g && g->asyncAcknowledged;
    out.err = sticky.ok() ? writeFrames(*data, !acknowledged) : sticky;
    if (g) g->finish(out.err);
    for (bulkBatch& b : bulkFlush_) b.g->finish(out.err);
  }
  flushBuf_.clear();
  if (flushBuf_.capacity() > kKeepFlushBuffer) std::string().swap(flushBuf_);
  if (!flushList_.empty() || !bulkFlush_.empty()) {
    MutexLock lk(mu_);
    auto keep = [&](std::string& b) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      if (spare_.size() >= kSpareBuffers || b.capacity() > kKeepSpareBuffer ||
          spareBytes_ + b.capacity() > kSpareBytes)
        return;
      b.clear();
      spareBytes_ += b.capacity();
      spare_.push_back(std::move(b));
    };
    for (std::string& b : flushList_) keep(b);
    for (bulkBatch& b : bulkFlush_) keep(b.frames);
  }
  flushList_.clear();
  bulkFlush_.clear();
  return out;
}

Error Log::Flush() {
  if (!groupCommit()) return Error();
  if (Error err = groupFlush(/*all=*/true).err; !err.ok()) return err;
  MutexLock lk(mu_);
  return err_;
}

void Log::kickFlusher() {
  if (kicked_.exchange(true)) return;  // a wake-up is already pending: the offer is dropped
  // Taking kmu_ orders the flag before the flusher's check-then-wait, so the notify is not lost.
  { MutexLock lk(kmu_); }
  kcv_.notify_one();
}

// Appenders that shared the last flush come back with their next batches within a fraction of
// its fsync (their answers went out, their clients' next statements come in). Flushing the
// first of them at once leaves the rest waiting for that fsync and then for their own, so
// groups alternate between one batch and all the others. The flusher therefore waits, up to
// half of the last flush's time and at most kMaxGather, until as many batches are queued as
// the last flush carried; after a flush of one batch it never waits, so a lone appender pays
// nothing, and a wait that runs out sets the next target to what did arrive.
void Log::runFlusher() {
  const auto interval =
      opts_.CommitInterval.count() > 0 ? opts_.CommitInterval : defaultCommitInterval;
  auto nextTick = std::chrono::steady_clock::now() + interval;
  // Waits until target batches are queued or budget is spent; true when the log is closing.
  auto gather = [&](size_t target, std::chrono::nanoseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
      {
        MutexLock lk(mu_);
        if (pend_.size() >= target) return false;
      }
      UniqueLock lk(kmu_);
      bool woke = kcv_.wait_until(lk.native(), deadline,
                                  [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kmu_) { return kicked_.load() || done_; });
      if (done_) return true;
      if (!woke) return false;
      kicked_.store(false);
    }
  };
  size_t lastBatches = 0;
  std::chrono::nanoseconds lastFlush{0};
  bool more = false;  // the last flush left batches queued: flush again without waiting
  for (;;) {
    bool stop;
    {
      UniqueLock lk(kmu_);
      if (!more) {
        kcv_.wait_until(lk.native(), nextTick,
                        [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kmu_) { return kicked_.load() || done_; });
      }
      stop = done_;
      kicked_.store(false);
      auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) nextTick = now + interval;  // like a ticker, missed ticks are dropped
    }
    if (!stop && lastBatches > 1) stop = gather(lastBatches, std::min(lastFlush / 2, kMaxGather));
    const auto t0 = std::chrono::steady_clock::now();
    // Each appender receives the result through its group; the last flush takes everything.
    flushed f = groupFlush(/*all=*/stop);
    if (f.batches > 0) {
      lastBatches = f.batches;
      lastFlush = std::chrono::steady_clock::now() - t0;
    }
    more = f.more;
    if (stop) return;
  }
}

Error Log::Close() {
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
  }
  if (groupCommit()) {
    {
      MutexLock lk(kmu_);
      done_ = true;
    }
    kcv_.notify_all();
    if (flusher_.joinable()) flusher_.join();  // after its final flush
  }
  MutexLock w(wmu_);  // a Flush still writing finishes before the file goes
  Error sticky;
  {
    MutexLock lk(mu_);
    sticky = err_;
  }
  // A failed final flush of acknowledged asynchronous frames has no appender left to tell:
  // the sticky error it left is Close's to report, joined with the file's close error.
  return Error::Join(sticky, file_->Close());
}

Result<std::unique_ptr<Log>> Open(const std::string& path, Options opts,
                                  std::function<Error(std::string payload)> replay) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(path, O_RDWR | O_CREAT, 0644));
  std::unique_ptr<detail::logFile> file = detail::NewOSFile(fd, path);

  Result<int64_t> valid = detail::scanLog(fd, path, replay, opts.Warn);
  if (!valid) {
    (void)file->Close();
    return valid.error();
  }
  if (Error err = file->Truncate(*valid); !err.ok()) {
    (void)file->Close();
    return err;
  }
  if (Result<int64_t> at = file->Seek(*valid, SEEK_SET); !at) {
    (void)file->Close();
    return at.error();
  }
  return detail::OpenWithFile(std::move(file), opts);
}

namespace detail {

struct logAccess {
  static Result<std::unique_ptr<Log>> openWithFile(std::unique_ptr<logFile> file, Options opts) {
    std::unique_ptr<Log> log(new Log(std::move(file), opts));
    if (log->groupCommit()) {
      // At the node's weight, also when a fold or line-protocol ingest (bulk work, niced)
      // opens the log: strict commits wait for this thread.
      Result<std::thread> flusher = StartAtNodeWeight([l = log.get()] { l->runFlusher(); });
      if (!flusher) {
        {
          MutexLock lk(log->mu_);
          log->closed_ = true;
        }
        (void)log->file_->Close();
        return Errorf("wal: cannot start the flusher: {}", flusher.error().message());
      }
      log->flusher_ = std::move(*flusher);
    }
    return log;
  }
  static size_t pendingBytes(Log& log) {
    MutexLock lk(log.mu_);
    return log.pendBytes_ + log.bulkBytes_;
  }
  static size_t spareBytes(Log& log) {
    MutexLock lk(log.mu_);
    size_t n = 0;
    for (const std::string& b : log.spare_) n += b.capacity();
    return n == log.spareBytes_ ? n : size_t(-1);  // a count that went astray shows as huge
  }
};

Result<std::unique_ptr<Log>> OpenWithFile(std::unique_ptr<logFile> file, Options opts) {
  return logAccess::openWithFile(std::move(file), opts);
}

size_t PendingBytes(Log& log) { return logAccess::pendingBytes(log); }
size_t SpareBytes(Log& log) { return logAccess::spareBytes(log); }

}  // namespace detail
}  // namespace vorn::wal
