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
#include <cerrno>
#include <vector>

#include "fsutil/fsutil.h"

namespace vorn::fsutil {

namespace {

Error sysError(std::string_view op, const std::string& path) {
  int e = errno;
  return Error::FromErrno(e, fmt::format("{} {}", op, path));
}

// File systems that cannot fsync directories answer with one of these.
bool dirSyncUnsupported(int e) { return e == EINVAL || e == EOPNOTSUPP || e == EBADF; }

Error syncFile(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, OpenFile(path, O_RDONLY));
  if (Error err = Fsync(fd, path); !err.ok()) {
    ::close(fd);
    return err;
  }
  return CloseFile(fd, path);
}

// Pre-order walk: remembers every directory, fsyncs every regular file, skips the rest.
Error walk(const std::string& path, std::vector<std::string>& dirs) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("lstat", path);
  if (S_ISREG(st.st_mode)) return syncFile(path);
  if (!S_ISDIR(st.st_mode)) return Error();
  dirs.push_back(path);

  ASSIGN_OR_RETURN(int fd, OpenFile(path, O_RDONLY | O_DIRECTORY));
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
  ASSIGN_OR_RETURN(int fd, OpenFile(dir, O_RDONLY));
  Error err = Fsync(fd, dir);
  if (!err.ok() && dirSyncUnsupported(err.Errno())) err = Error();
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
  ASSIGN_OR_RETURN(int fd, OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto fail = [&](Error err, bool open) {
    if (open) ::close(fd);
    (void)RemoveFile(tmp);
    return err;
  };
  if (Error err = WriteAll(fd, data, tmp); !err.ok()) return fail(err, true);
  if (Error err = Fsync(fd, tmp); !err.ok()) return fail(err, true);
  if (Error err = CloseFile(fd, tmp); !err.ok()) return fail(err, false);
  if (Error err = Rename(tmp, path); !err.ok()) return fail(err, false);
  // The new contents are in place; this makes the rename itself durable.
  return SyncDir(DirName(path));
}

Result<std::string> ReadFile(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, OpenFile(path, O_RDONLY));
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(size_t(st.st_size) + 1);
  constexpr size_t kChunk = 65536;
  for (;;) {
    size_t old = data.size();
    // The spare capacity first: reserved for the whole file plus one byte to see its end.
    data.resize(old + (data.capacity() > old ? data.capacity() - old : kChunk));
    Result<size_t> n = ReadSome(fd, data.data() + old, data.size() - old, path);
    data.resize(old + (n.has_value() ? *n : 0));
    if (!n.has_value()) {
      ::close(fd);
      return n.error();
    }
    if (*n == 0) break;
  }
  ::close(fd);
  return data;
}

bool IsNotExist(const Error& err) { return err.Errno() == ENOENT; }

}  // namespace vorn::fsutil
