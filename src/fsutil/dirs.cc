// Directory entries through the layer: creating directories without syncs, renaming, removing
// files, empty directories and whole trees, and sorted listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2

#include "fsutil/layer_internal.h"

namespace vorn::fsutil {

namespace {

// Runs the path call unless the hook fails it, retrying EINTR: 0, or -1 with errno set (0
// when *own holds the hook's own error).
template <class Call>
int pathCall(Op op, const std::string& path, Error* own, Call call) {
  for (;;) {
    // The hook is asked again before every attempt, so a retry after EINTR can still be failed by
    // it.
    int rc = detail::faulted(op, path, own) ? -1 : call();
    // The hook's own error is tested before errno, which says nothing about that failure; a
    // leftover EINTR must not cause another round.
    if (rc == 0 || !own->ok() || errno != EINTR) return rc;
  }
}

// unlink(2) or rmdir(2) of path; a missing entry is no error. "remove <path>: ...".
Error removeEntry(Op op, const std::string& path) {
  Error own;
  auto call = [&] { return op == Op::Rmdir ? ::rmdir(path.c_str()) : ::unlink(path.c_str()); };
  if (pathCall(op, path, &own, call) == 0) return Error();
  if (!own.ok()) return own;
  if (errno == ENOENT) return Error();
  return Error::FromErrno(errno, fmt::format("remove {}", path));
}

// Removes path and everything below it, depth first; entries removed meanwhile are skipped.
Error removeTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symlink to a directory is unlinked itself and its target is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : Error::FromErrno(errno, fmt::format("remove {}", path));
  }
  if (!S_ISDIR(st.st_mode)) return removeEntry(Op::Unlink, path);
  bool missing = false;
  // A directory that vanishes after the lstat gives an empty listing through missing, and the
  // rmdir below then accepts ENOENT too.
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ListDir(path, &missing));
  // Each child is examined afresh by lstat, because the listing's directory flag follows links.
  // The first failure stops the walk and leaves the remaining entries in place.
  for (const DirEntry& e : entries) RETURN_IF_ERROR(removeTree(path + "/" + e.Name));
  return removeEntry(Op::Rmdir, path);
}

}  // namespace

namespace detail {

// True means this call created the directory; false means the name was already taken, by whatever
// kind of entry.
Result<bool> makeDir(const std::string& dir, mode_t mode) {
  Error own;
  if (pathCall(Op::Mkdir, dir, &own, [&] { return ::mkdir(dir.c_str(), mode); }) == 0) return true;
  if (!own.ok()) return own;
  if (errno == EEXIST) return false;
  return Error::FromErrno(errno, fmt::format("mkdir {}", dir));
}

}  // namespace detail

// An existing file at the target is replaced atomically. The hook is given only the source path.
Error Rename(const std::string& from, const std::string& to) {
  Error own;
  if (pathCall(Op::Rename, from, &own, [&] { return ::rename(from.c_str(), to.c_str()); }) == 0) return Error();
  if (!own.ok()) return own;
  return Error::FromErrno(errno, fmt::format("rename {} {}", from, to));
}

Error Link(const std::string& from, const std::string& to) {
  Error own;
  if (pathCall(Op::Link, from, &own, [&] { return ::link(from.c_str(), to.c_str()); }) == 0) return Error();
  if (!own.ok()) return own;
  return Error::FromErrno(errno, fmt::format("link {} {}", from, to));
}

// The kernel checks and renames in one step, so an existing target gives EEXIST with no gap in
// which another process could create it.
Error RenameNoReplace(const std::string& from, const std::string& to) {
  Error own;
  auto call = [&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); };
  if (pathCall(Op::Rename, from, &own, call) == 0) return Error();
  if (!own.ok()) return own;
  return Error::FromErrno(errno, fmt::format("rename {} {}", from, to));
}

// Works upwards until it meets an existing directory, then creates on the way back: with only /a
// present, /a/b/c makes /a/b first and then /a/b/c.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno(ENOTDIR, fmt::format("mkdir {}", dir));
  }
  std::string parent = DirName(dir);
  Error err;
  if (parent != dir && parent != "." && parent != "/") err = MkdirAll(parent, mode);
  if (err.ok()) {
    // A false result is accepted as success, so callers creating the same path at once do not fail
    // each other.
    if (Result<bool> made = detail::makeDir(dir, mode); !made.has_value()) err = made.error();
  }
  // The error names the directory asked for, whichever of its parents failed.
  if (!err.ok() && err.Errno() != 0) return Error::FromErrno(err.Errno(), fmt::format("mkdir {}", dir));
  // An error without an errno is passed on unchanged.
  return err;
}

Error RemoveFile(const std::string& path) { return removeEntry(Op::Unlink, path); }

Error RemoveDir(const std::string& dir) { return removeEntry(Op::Rmdir, dir); }

Error RemoveAll(const std::string& path) {
  Error err = removeTree(path);
  // The error names the path asked for, whichever entry below it failed.
  if (!err.ok() && err.Errno() != 0) return Error::FromErrno(err.Errno(), fmt::format("remove {}", path));
  return err;
}

// Only a caller that passes missing gets an absent directory as an empty list; with null it is an
// error.
Result<std::vector<DirEntry>> ListDir(const std::string& dir, bool* missing) {
  if (missing != nullptr) *missing = false;
  std::vector<DirEntry> out;
  Result<int> fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.has_value()) {
    if (missing != nullptr && fd.error().Errno() == ENOENT) {
      *missing = true;
      return out;
    }
    return fd.error();
  }
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    Error err = Error::FromErrno(errno, fmt::format("open {}", dir));
    ::close(*fd);
    return err;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      // Saved first, since closedir may overwrite errno.
      int e = errno;
      ::closedir(d);
      if (e != 0) return Error::FromErrno(e, fmt::format("readdir {}", dir));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = ent->d_type == DT_DIR;
    // Some filesystems report no type, and a link's type says nothing of its target, so both need
    // a stat. It follows links: one to a directory counts as a directory, a dangling one does not.
    if (ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), ent->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), isDir});
  }
  // readdir promises no order; sorting by name bytes makes listings repeatable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

// Follows links, so a dangling one counts as absent, as does a path whose stat fails for another
// reason, such as denied permission.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vorn::fsutil
