// File-system helpers of the store over the POSIX calls and std::filesystem's non-throwing
// overloads.
#include "engine/fsops.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fsutil/fsutil.h"

namespace vorn::engine {

namespace fs = std::filesystem;

namespace {

Error makeDirs(const std::string& dir, bool sync) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, fmt::format("mkdir {}", dir));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(makeDirs(dir.substr(0, slash), sync));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};
    return Error::FromErrno(errno, fmt::format("mkdir {}", dir));
  }
  if (!sync) return {};
  // The new entry is durable only once its parent is synced.
  return fsutil::SyncDir(slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash));
}

}  // namespace

Error mkdirAll(const std::string& dir) { return makeDirs(dir, true); }
Error mkdirAllNoSync(const std::string& dir) { return makeDirs(dir, false); }

Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return Error::FromErrno(ec.value(), fmt::format("remove {}", path));
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, fmt::format("remove {}", path));
  }
  return {};
}

Result<std::vector<dirEntry>> listDir(const std::string& dir, bool* missing) {
  if (missing) *missing = false;
  std::vector<dirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec.value() == ENOENT && missing) {
      *missing = true;
      return out;
    }
    return Error::FromErrno(ec.value(), fmt::format("open {}", dir));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    bool d = it->is_directory(tec);
    out.push_back(dirEntry{it->path().filename().string(), d});
  }
  if (ec) return Error::FromErrno(ec.value(), fmt::format("readdir {}", dir));
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isNotExist(const Error& err) { return err.Errno() == ENOENT; }

}  // namespace vorn::engine
