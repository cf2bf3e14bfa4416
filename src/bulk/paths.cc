// Client paths of EXPORT, ATTACH and IMPORT are resolved before they are checked, so that a
// symbolic link or ".." cannot lead into the data root or onto the configuration file.
#include "bulk/paths.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fsutil/fsutil.h"

namespace vorn::bulk {
namespace {

// The canonical form of an existing path; empty when it cannot be resolved.
std::string resolved(const std::string& path) {
  // With a null buffer realpath allocates the result, so it is freed here once copied. It fails if
  // any component is missing, and checkSourceFile reports the errno it leaves.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  ::free(r);
  return out;
}

// Compares plain text, so both paths must be canonical. The added slash keeps siblings apart:
// /srv/db holds /srv/db/x but not /srv/dbx.
bool within(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (path == dir) return true;
  std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  return path.starts_with(prefix);
}

// real is the resolved path that is compared; path is only quoted in messages.
Error guarded(const guardedPaths& g, const std::string& real, std::string_view path, std::string_view what) {
  if (within(real, resolved(g.root))) {
    return Errorf("sql: {} path {} lies inside the data root — name a file outside it", what, Quote(path));
  }
  if (!g.config.empty()) {
    std::string cfg = resolved(g.config);
    if (!cfg.empty() && real == cfg) {
      return Errorf("sql: {} path {} names the configuration file", what, Quote(path));
    }
  }
  return {};
}

}  // namespace

// The target does not exist yet, so realpath would fail on it: its directory is resolved instead
// and the last name put back.
Error checkNewFile(const guardedPaths& g, std::string_view path, std::string_view what) {
  std::string p(path);
  if (p.empty()) return Errorf("sql: {} needs a file path", what);
  std::filesystem::path fp(p);
  std::string base = fp.filename().string();
  if (base.empty() || base == "." || base == "..") return Errorf("sql: {} path {} names no file", what, Quote(path));
  std::string realDir = resolved(fp.has_parent_path() ? fp.parent_path().string() : std::string("."));
  if (realDir.empty()) return Errorf("sql: {} path {}: its directory does not exist", what, Quote(path));
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link also counts as existing.
  if (::lstat(p.c_str(), &st) == 0) {
    return Errorf("sql: {} path {} exists — name a new file", what, Quote(path));
  }
  return guarded(g, realDir + "/" + base, path, what);
}

Error checkSourceFile(const guardedPaths& g, std::string_view path, std::string_view what, std::string_view shown) {
  // Without a separate text for messages, the path itself is shown.
  if (shown.empty()) shown = path;
  std::string real = resolved(std::string(path));
  if (real.empty()) {
    return Errorf("sql: {} path {}: {}", what, Quote(shown), std::strerror(errno));
  }
  return guarded(g, real, shown, what);
}

vorn::Result<stagingDir> stagingDir::Make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the six trailing X in place, so tmpl then holds the real directory name.
  std::string tmpl = fmt::format("{}/{}XXXXXX", tmp.string(), prefix);
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Error::FromErrno(errno, fmt::format("mkdtemp {}", tmpl));
  }
  return stagingDir(std::move(tmpl));
}

stagingDir::~stagingDir() {
  // An empty path_ owns no directory. A destructor cannot return an error, so a failed removal is
  // ignored.
  if (!path_.empty()) (void)fsutil::RemoveAll(path_);
}

}  // namespace vorn::bulk
