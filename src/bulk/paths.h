// Internal to bulk: the checks of the file paths a client names, and the staging directories
// of EXPORT and ATTACH in the system's temporary directory.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"

namespace vorn::bulk {

// What a client path may not reach: the data root and everything below it, and the node's
// configuration file.
struct guardedPaths {
  std::string root;
  std::string config;  // empty when unknown
};

// A path EXPORT may write: its directory exists, nothing is at the path yet, and it lies
// outside the data root and is not the configuration file (symbolic links and ".." resolved).
// Returns the path as given.
Error checkNewFile(const guardedPaths& g, std::string_view path, std::string_view what);
// A file ATTACH or IMPORT may read: it exists and lies outside the data root (and, with
// config set in g, is not the configuration file).
// shown, when given, is the path the messages name instead of path.
Error checkSourceFile(const guardedPaths& g, std::string_view path, std::string_view what,
                      std::string_view shown = {});

// A fresh directory "<tmp>/<prefix>XXXXXX", removed with its contents when this goes.
class stagingDir {
 public:
  static vorn::Result<stagingDir> Make(std::string_view prefix);
  stagingDir(stagingDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  stagingDir& operator=(stagingDir&&) = delete;
  ~stagingDir();
  const std::string& path() const { return path_; }

 private:
  explicit stagingDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace vorn::bulk
