// The operating system's file beneath a log: one descriptor driven through fsutil's I/O
// layer (EINTR retried, errors carrying their errno: "write <path>: No space left on device").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fsutil/fsutil.h"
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
    return fsutil::CloseFile(fd, path_);
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, off_t(offset), whence);
    if (pos < 0) return Error::FromErrno(errno, "seek " + path_);
    return int64_t(pos);
  }

  Error Sync() override { return fsutil::Fsync(fd_, path_); }

  Error Truncate(int64_t size) override { return fsutil::Truncate(fd_, size, path_); }

  WriteResult Write(std::string_view data) override {
    WriteResult r;
    r.err = fsutil::WriteAll(fd_, data, path_, &r.n);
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
