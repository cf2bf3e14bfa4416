// Small file-system helpers of the store, errors as values: directories with all parents,
// recursive removal, sorted directory listings.
#pragma once

#include <string>
#include <vector>

#include "base/base.h"

namespace vorn::engine {

// Creates dir and every missing parent with mode 0755 (existing ones are left as they are),
// fsyncing the parent of each directory it creates so that the new entry survives a power loss.
Error mkdirAll(const std::string& dir);
// The same without the syncs, for a writer that syncs the directories it touched itself before
// anything depends on them (the fold, before it deletes the logs).
Error mkdirAllNoSync(const std::string& dir);
// Removes path with everything below it; a path that does not exist is no error.
Error removeAll(const std::string& path);
// Removes one file; a missing file is no error.
Error removeFile(const std::string& path);
struct dirEntry {
  std::string name;
  bool isDir = false;
};
// The entries of dir sorted by name; *missing is set (and no error returned) when dir does
// not exist.
Result<std::vector<dirEntry>> listDir(const std::string& dir, bool* missing = nullptr);
bool pathExists(const std::string& path);
bool isNotExist(const Error& err);

}  // namespace vorn::engine
