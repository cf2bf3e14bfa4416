// The operating system's file beneath a log: POSIX calls on one descriptor, retried on
// EINTR, with errors that carry their errno ("write <path>: No space left on device").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "wal/log_file.h"

namespace vorn::wal::detail {
namespace {

class osFile final : public logFile {
 public:
  osFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~osFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Close() override {
    if (fd_ < 0) return Error::FromErrno(EBADF, "close " + path_);
    int fd = fd_;
    fd_ = -1;
    // close is not retried on EINTR: on Linux the descriptor is released either way.
    if (::close(fd) != 0) return Error::FromErrno(errno, "close " + path_);
    return Error();
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, off_t(offset), whence);
    if (pos < 0) return Error::FromErrno(errno, "seek " + path_);
    return int64_t(pos);
  }

  Error Sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return Error::FromErrno(errno, "sync " + path_);
    }
    return Error();
  }

  Error Truncate(int64_t size) override {
    while (::ftruncate(fd_, off_t(size)) != 0) {
      if (errno != EINTR) return Error::FromErrno(errno, "truncate " + path_);
    }
    return Error();
  }

  WriteResult Write(std::string_view data) override {
    WriteResult r;
    while (r.n < data.size()) {
      ssize_t k = ::write(fd_, data.data() + r.n, data.size() - r.n);
      if (k < 0) {
        if (errno == EINTR) continue;
        r.err = Error::FromErrno(errno, "write " + path_);
        return r;
      }
      if (k == 0) break;  // reported by the caller as a short write
      r.n += size_t(k);
    }
    return r;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<logFile> NewOSFile(int fd, std::string path) {
  return std::make_unique<osFile>(fd, std::move(path));
}

}  // namespace vorn::wal::detail
