// The data root's LOCK file and the standard-error log.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "cmd/vorn-db-server/node.h"
#include "fsutil/fsutil.h"

namespace vorn::node {

// Log lines are assembled in full, with a line feed added if missing, before the mutex is taken
// for the write. For the data root, Try opens the file and attempts the lock, after which the
// holder records itself with WritePID and a loser can still read Content. The lock lives as long
// as the open descriptor, which RootLock owns.
void Note(std::string_view line) {
  static std::mutex mu;
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  (void)fsutil::WriteAll(STDERR_FILENO, out, "standard error");
}

// Closing the descriptor releases the lock; a moved-from object has -1 and closes nothing.
RootLock::~RootLock() {
  if (fd_ >= 0) (void)fsutil::CloseFile(fd_, "LOCK");
}

Result<RootLock> RootLock::Try(const std::string& root) {
  std::string path = root + "/LOCK";
  ASSIGN_OR_RETURN(int fd, fsutil::OpenFile(path, O_RDWR | O_CREAT, 0644));
  RootLock l;
  // Ownership passes to l before the lock attempt, so the error return below also closes the file.
  l.fd_ = fd;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // EWOULDBLOCK is no error: the result is returned with held_ false.
    l.held_ = true;
  } else if (errno != EWOULDBLOCK) {
    return Error::FromErrno(errno, "flock " + path);
  }
  return l;
}

std::string RootLock::Content() const {
  std::string out;
  char buf[64];
  int64_t off = 0;
  while (out.size() < 4096) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    off += n;
  }
  return out;
}

Error RootLock::WritePID() const {
  // Without truncating first, writing "99" over "12345" would leave "99345".
  RETURN_IF_ERROR(fsutil::Truncate(fd_, 0, "LOCK"));
  return fsutil::WriteAllAt(fd_, std::to_string(::getpid()), 0, "LOCK");
}

}  // namespace vorn::node
