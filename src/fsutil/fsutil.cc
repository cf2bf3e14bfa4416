// Crash-safe whole-file replacement, directory and tree fsyncs, and whole-file reads.
//
// WriteFileSync(path) writes path + ".tmp" (created with the caller's mode, truncated when
// left over), fsyncs and closes it, renames it over path and fsyncs the directory. Before
// the rename any failure removes the temporary file and leaves path untouched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "fsutil/fsutil.h"

namespace vorn::fsutil {

namespace {

std::atomic<int (*)(int)> fsyncFn{nullptr};

int doFsync(int fd) {
  int (*fn)(int) = fsyncFn.load(std::memory_order_relaxed);
  for (;;) {
    int rc = fn ? fn(fd) : ::fsync(fd);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

Error sysError(std::string_view op, const std::string& path) {
  int e = errno;
  return Error::FromErrno(e, fmt::format("{} {}", op, path));
}

// Go-style directory part: "." for a bare name, "/" for a file in the root.
std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') end--;
  return end == 0 ? "/" : path.substr(0, end);
}

// File systems that cannot fsync directories answer with one of these.
bool dirSyncUnsupported(int e) { return e == EINVAL || e == EOPNOTSUPP || e == EBADF; }

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path);
    }
    data.remove_prefix(size_t(n));
  }
  return Error();
}

Error syncFile(const std::string& path) {
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return sysError("open", path);
  if (doFsync(fd) != 0) {
    Error err = sysError("fsync", path);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return sysError("close", path);
  return Error();
}

// Pre-order walk: remembers every directory, fsyncs every regular file, skips the rest.
Error walk(const std::string& path, std::vector<std::string>& dirs) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("lstat", path);
  if (S_ISREG(st.st_mode)) return syncFile(path);
  if (!S_ISDIR(st.st_mode)) return Error();
  dirs.push_back(path);

  int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return sysError("open", path);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    Error err = sysError("opendir", path);
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        Error err = sysError("readdir", path);
        ::closedir(d);
        return err;
      }
      break;
    }
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    RETURN_IF_ERROR(walk(path.back() == '/' ? path + name : path + "/" + name, dirs));
  }
  return Error();
}

}  // namespace

Error SyncDir(const std::string& dir) {
  int fd = openRetry(dir.c_str(), O_RDONLY);
  if (fd < 0) return sysError("open", dir);
  Error err;
  if (doFsync(fd) != 0 && !dirSyncUnsupported(errno)) err = sysError("fsync", dir);
  ::close(fd);  // a close error of a read-only directory handle changes nothing
  return err;
}

Error SyncTree(const std::string& root) {
  std::vector<std::string> dirs;
  RETURN_IF_ERROR(walk(root, dirs));
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) RETURN_IF_ERROR(SyncDir(*it));
  return Error();
}

Error WriteFileSync(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return sysError("open", tmp);
  if (Error err = writeAll(fd, data, tmp); !err.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (doFsync(fd) != 0) {
    Error err = sysError("fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    Error err = sysError("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno(errno, fmt::format("rename {} {}", tmp, path));
    ::unlink(tmp.c_str());
    return err;
  }
  // The new contents are in place; this makes the rename itself durable.
  return SyncDir(dirName(path));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return sysError("open", path);
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(size_t(st.st_size) + 1);
  constexpr size_t kChunk = 65536;
  for (;;) {
    size_t old = data.size();
    // The spare capacity first: reserved for the whole file plus one byte to see its end.
    data.resize(old + (data.capacity() > old ? data.capacity() - old : kChunk));
    ssize_t n = ::read(fd, data.data() + old, data.size() - old);
    int e = errno;
    data.resize(old + size_t(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0) break;
    if (e == EINTR) continue;
    ::close(fd);
    return Error::FromErrno(e, fmt::format("read {}", path));
  }
  ::close(fd);
  return data;
}

bool IsNotExist(const Error& err) { return err.Errno() == ENOENT; }

namespace detail {
void SetFsyncForTesting(int (*fsync_fn)(int fd)) { fsyncFn.store(fsync_fn); }
}  // namespace detail

}  // namespace vorn::fsutil
