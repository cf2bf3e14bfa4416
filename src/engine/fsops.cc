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

// Creates, removes, lists and probes paths, with failures of the first three returned as Error
// values. The functions share no state, and ENOENT gets its own treatment: removals count it as
// success, while listDir can report it through a flag.
Error mkdirAll(const std::string& dir) { return fsutil::MkdirAllSync(dir, 0755); }

Error mkdirAllNoSync(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::FromErrno(ec.value(), fmt::format("mkdir {}", dir));
  return {};
}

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
    // Without a missing pointer, an absent directory falls through to the error return.
    if (ec.value() == ENOENT && missing) {
      *missing = true;
      return out;
    }
    return Error::FromErrno(ec.value(), fmt::format("open {}", dir));
  }
  // A failed increment sets ec and yields the end iterator, so the check after the loop tells an
  // error from a finished listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code keeps a failed type lookup out of ec; that entry is still listed, with isDir
    // false.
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
  // stat follows symbolic links, so a dangling link gives false.
  return ::stat(path.c_str(), &st) == 0;
}

bool isNotExist(const Error& err) { return err.Errno() == ENOENT; }

}  // namespace vorn::engine
