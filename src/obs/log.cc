// The operations log and node.log.
//
// node.log, one line per entry, appended (the file is created with mode 0600):
//
//   2026-12-19T07:04:05.123Z INFO  node started (root /var/lib/vorn)\n
//   ^ time of the entry in UTC, milliseconds, "Z"
//                           ^ one space, the level left-aligned in five columns, one space
//                                 ^ the message as logged (newlines included), then "\n"
//
// Once the file passes 8388608 bytes (the entry that crosses the limit is still written to
// it) the older copies move up one number (node.log.4 to node.log.5, which is dropped, ...,
// node.log.1 to node.log.2), the file is renamed to node.log.1 and a new node.log is started.
// A message longer than 512 bytes is cut at a character boundary and ends in "…", so no entry
// can push the earlier ones out of the kept files.
//
// "v_logs" payload, one event per entry:
//   {"seq":<decimal>,"ts":<Unix ms>,"level":<JSON string>,"message":<JSON string>}
// Texts are JSON-escaped; bytes that are not valid UTF-8 become \ufffd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "fsutil/fsutil.h"
#include "obs/obs.h"

namespace vorn::obs {

namespace {

constexpr mode_t kLogMode = 0600;

Result<int> openLog(const std::string& path, int64_t* size) {
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, kLogMode));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::vorn::Error err = ::vorn::Error::FromErrno(errno, "stat " + path);
    ::close(fd);
    return err;
  }
  *size = int64_t(st.st_size);
  return fd;
}

void appendLogTime(std::string& out, int64_t ms) {
  int64_t secs = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs--;
  }
  time_t t = time_t(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 frac);
}

// Cuts msg to the entry bound, at a UTF-8 character boundary, marked with "…".
void boundMessage(std::string& msg) {
  if (msg.size() <= detail::kMaxMessageBytes) return;
  constexpr std::string_view kEllipsis = "\u2026";
  size_t cut = detail::kMaxMessageBytes - kEllipsis.size();
  while (cut > 0 && (uint8_t(msg[cut]) & 0xc0) == 0x80) cut--;
  msg.resize(cut);
  msg.append(kEllipsis);
  msg.shrink_to_fit();
}

}  // namespace

namespace detail {
std::string LogTime(int64_t ms) {
  std::string s;
  appendLogTime(s, ms);
  return s;
}
}  // namespace detail

Log::Log(int capacity, bus::Bus* bus) : bus_(bus), cap_(capacity < 1 ? 1 : size_t(capacity)) {}

Log::~Log() {
  if (capWorker_.joinable()) {
    capWorker_.request_stop();
    capWorker_.join();
  }
  MutexLock lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

::vorn::Error Log::ToFile(const std::string& path) {
  int64_t size = 0;
  ASSIGN_OR_RETURN(int fd, openLog(path, &size));
  MutexLock lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  size_ = size;
  return ::vorn::Error();
}

void Log::SetCapture(CaptureFn fn) {
  if (!fn) return;
  MutexLock lk(mu_);
  if (capWorker_.joinable()) return;  // set once
  capture_ = std::move(fn);
  capWorker_ = std::jthread([this](std::stop_token st) { captureLoop(st); });
}

// Hands queued entries to the hook one at a time, outside every lock. At stop the entries
// already queued are still handed over.
void Log::captureLoop(std::stop_token st) {
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      UniqueLock lk(capMu_);
      capCv_.wait(lk.native(), st, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(capMu_) { return !capQueue_.empty(); });
      if (capQueue_.empty()) return;  // stopped
      item = std::move(capQueue_.front());
      capQueue_.pop_front();
    }
    capture_(std::move(item.first), std::move(item.second));
  }
}

void Log::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  for (int i = detail::kKeptFiles - 1; i >= 1; i--) {
    (void)fsutil::Rename(fmt::format("{}.{}", path_, i), fmt::format("{}.{}", path_, i + 1));
  }
  (void)fsutil::Rename(path_, path_ + ".1");
  int64_t size = 0;
  Result<int> fd = openLog(path_, &size);
  if (!fd) return;  // file logging stays off until the next start
  fd_ = *fd;
  size_ = 0;
}

void Log::Write(std::string_view level, std::string msg) {
  int64_t ts = NowUnixMs();
  boundMessage(msg);
  MutexLock lk(mu_);
  Entry e{next_++, ts, std::string(level), std::move(msg)};

  if (capWorker_.joinable()) {
    MutexLock ck(capMu_);
    if (capQueue_.size() < detail::kCaptureQueue) {
      capQueue_.emplace_back(e.Level, e.Msg);
      capCv_.notify_one();
    } else {
      capDropped_++;
    }
  }

  if (fd_ >= 0) {
    line_.clear();
    appendLogTime(line_, ts);
    fmt::format_to(std::back_inserter(line_), " {:<5} ", e.Level);
    line_.append(e.Msg);
    line_.push_back('\n');
    if (fsutil::WriteAll(fd_, line_, path_).ok()) {
      size_ += int64_t(line_.size());
      if (size_ > detail::maxFileBytes) rotateLocked();
    }
  }

  if (bus_ != nullptr) {
    payload_.clear();
    fmt::format_to(std::back_inserter(payload_), R"({{"seq":{},"ts":{},"level":)", e.Seq, e.TS);
    AppendJSONString(payload_, e.Level);
    payload_.append(R"(,"message":)");
    AppendJSONString(payload_, e.Msg);
    payload_.push_back('}');
    bus_->Publish(bus::kLogs, payload_);
  }

  if (buf_.size() >= cap_) buf_.pop_front();
  buf_.push_back(std::move(e));
}

std::vector<Entry> Log::Tail(int n) const {
  MutexLock lk(mu_);
  size_t count = buf_.size();
  if (n > 0 && size_t(n) < count) count = size_t(n);
  return std::vector<Entry>(buf_.end() - std::ptrdiff_t(count), buf_.end());
}

uint64_t Log::CaptureDropped() const {
  MutexLock lk(capMu_);
  return capDropped_;
}

}  // namespace vorn::obs
