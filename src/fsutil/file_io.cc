// Descriptor-level I/O of the whole node: close-on-exec opens, EINTR-retried reads, writes,
// fsyncs and truncations, directory syncs and creation, and file identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsutil/layer_internal.h"

namespace vorn::fsutil {

// Wraps descriptor-level system calls so that failures come back as an Error naming the operation
// and the path. Most wrappers share one loop: the fault hook is asked first, and a fault skips the
// system call and counts as a result of -1. A hook's own error is then returned unchanged, EINTR
// starts the loop again and asks the hook again, and other errno values go through sysError. The
// directory routines build on this by changing the entry first and syncing its directory
// afterwards.
const Error ErrShortWrite = Error::Sentinel("short write");

namespace {

// Takes the errno as an argument so that a caller can also report a code no system call has set,
// as MkdirAllSync does with ENOTDIR.
Error sysError(int e, std::string_view op, std::string_view path) {
  return Error::FromErrno(e, fmt::format("{} {}", op, path));
}

// Widened before the multiplication, so the product is computed in 64 bits: 2 s and 5 ns give
// 2000000005.
int64_t nanos(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

}  // namespace

Result<int> OpenFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    Error own;
    int fd = detail::faulted(Op::Open, path, &own) ? -1 : ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Tested before errno, which says nothing about a hook's own error; a leftover EINTR there
    // would retry and lose it.
    if (!own.ok()) return own;
    if (errno != EINTR) return sysError(errno, "open", path);
  }
}

Error CloseFile(int fd, std::string_view path) {
  if (::close(fd) != 0) return sysError(errno, "close", path);
  return Error();
}

Error WriteAll(int fd, std::string_view data, std::string_view path, size_t* written) {
  size_t done = 0;
  Error err;
  // Empty data skips the loop: the hook is not asked, and the result is success with 0 bytes
  // written.
  while (done < data.size()) {
    Error own;
    ssize_t n = detail::faulted(Op::Write, path, &own) ? -1 : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (!own.ok()) {
        err = own;
        // Leaves the loop instead of returning, so that *written is still set below.
        break;
      }
      if (errno == EINTR) continue;
      err = sysError(errno, "write", path);
      break;
    }
    if (n == 0) {
      // Repeating a write that stores nothing could loop forever, so it ends with an error.
      err = ErrShortWrite;
      break;
    }
    done += size_t(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

// View and offset advance together: if 6 of 10 bytes at offset 100 are stored, the last 4 go to
// 106. The descriptor's own position stays where it was.
Error WriteAllAt(int fd, std::string_view data, int64_t off, std::string_view path) {
  while (!data.empty()) {
    Error own;
    ssize_t n = detail::faulted(Op::Write, path, &own) ? -1 : ::pwrite(fd, data.data(), data.size(), off_t(off));
    if (n < 0) {
      if (!own.ok()) return own;
      if (errno == EINTR) continue;
      return sysError(errno, "write", path);
    }
    if (n == 0) return ErrShortWrite;
    data.remove_prefix(size_t(n));
    off += n;
  }
  return Error();
}

// A short count is returned as it is; callers that want more must call again until they get 0.
Result<size_t> ReadSome(int fd, char* dst, size_t n, std::string_view path) {
  for (;;) {
    Error own;
    ssize_t k = detail::faulted(Op::Read, path, &own) ? -1 : ::read(fd, dst, n);
    if (k >= 0) return size_t(k);
    if (!own.ok()) return own;
    if (errno != EINTR) return sysError(errno, "read", path);
  }
}

Error ReadFullAt(int fd, char* dst, size_t n, int64_t off, std::string_view path) {
  // The hook is asked once per call, not once per partial read.
  for (Error own; detail::faulted(Op::Read, path, &own);) {
    // Reached only on a fault: an injected EINTR falls through and asks again, and the loop ends
    // once the hook lets the read pass.
    if (!own.ok()) return own;
    if (errno != EINTR) return sysError(errno, "read", path);
  }
  while (n > 0) {
    ssize_t k = ::pread(fd, dst, n, off_t(off));
    if (k < 0) {
      if (errno == EINTR) continue;
      return sysError(errno, "read", path);
    }
    // Asking for 4 bytes at offset 8 of a 10-byte file gets 2, then 0, and fails here with dst
    // partly filled.
    if (k == 0) return Errorf("read {}: unexpected end of file", path);
    dst += k;
    n -= size_t(k);
    off += k;
  }
  return Error();
}

Error Fsync(int fd, std::string_view path) {
  for (;;) {
    Error own;
    int rc = detail::faulted(Op::Fsync, path, &own) ? -1 : ::fsync(fd);
    if (rc == 0) return Error();
    if (!own.ok()) return own;
    if (errno != EINTR) return sysError(errno, "fsync", path);
  }
}

Error Truncate(int fd, int64_t size, std::string_view path) {
  for (;;) {
    Error own;
    int rc = detail::faulted(Op::Truncate, path, &own) ? -1 : ::ftruncate(fd, off_t(size));
    if (rc == 0) return Error();
    if (!own.ok()) return own;
    if (errno != EINTR) return sysError(errno, "truncate", path);
  }
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Steps back over repeated slashes: in "a//b" the last slash is at 2 and end drops to 1, giving
  // "a"; in "//a" it drops to 0, which stands for the root.
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') end--;
  return end == 0 ? "/" : std::string(path.substr(0, end));
}

Error SyncParent(const std::string& path) { return SyncDir(DirName(path)); }

Error MkdirAllSync(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError(ENOTDIR, "mkdir", dir);
  }
  // Only a missing path leads to creation; for "file/sub" below a plain file, stat itself gives
  // ENOTDIR and stops here.
  if (errno != ENOENT) return sysError(errno, "mkdir", dir);
  std::string parent = DirName(dir);
  // Climbs until a directory exists, then creates on the way back down, so each parent is there
  // before its child. "." and "/" are taken as present, which also ends the recursion.
  if (parent != dir && parent != "." && parent != "/") RETURN_IF_ERROR(MkdirAllSync(parent, mode));
  ASSIGN_OR_RETURN(bool made, detail::makeDir(dir, mode));
  if (!made) return Error();  // made meanwhile by someone else, who syncs its parent
  return SyncDir(parent);
}

Error RenameSync(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(Rename(from, to));
  std::string toDir = DirName(to);
  // The new name is synced before the removal of the old one. An error from here on leaves the
  // rename done.
  RETURN_IF_ERROR(SyncDir(toDir));
  // Compares text, so two spellings of one directory only cost a second sync.
  if (std::string fromDir = DirName(from); fromDir != toDir) return SyncDir(fromDir);
  return Error();
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), nanos(st.st_mtim),
                      nanos(st.st_ctim)};
}

Result<FileIdentity> StatIdentity(const std::string& path) {
  struct stat st {};
  // Follows symbolic links, so the identity is that of the target file.
  if (::stat(path.c_str(), &st) != 0) return sysError(errno, "stat", path);
  return IdentityOf(st);
}

}  // namespace vorn::fsutil
