// Crash-safe replacement of durable files (temporary name, fsync, rename, directory fsync),
// directory and tree fsyncs, and two-space-indented JSON state files.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/json_writer.h"

namespace vorn::fsutil {

Error SyncDir(const std::string& dir);
Error SyncTree(const std::string& root);
// Replaces path whole: path + ".tmp" is written, fsynced, closed, renamed over path, and the
// directory fsynced. Callers serialise writers of one path.
Error WriteFileSync(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file. A missing file gives an error for which IsNotExist is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& err);

// SaveJSON encodes v through an ADL-found `void ToJSON(JSONWriter&, const T&)` with two-space
// indentation and writes it with WriteFileSync. A value JSON cannot hold (NaN, infinities) is
// an error returned before any file is touched.
template <class T>
Error SaveJSON(const std::string& path, const T& v, mode_t mode) {
  JSONWriter w(2);
  ToJSON(w, v);
  RETURN_IF_ERROR(w.Err());
  return WriteFileSync(path, w.str(), mode);
}

// Parses a JSON text; a syntax error becomes an Error naming `what`.
Result<nlohmann::json> ParseJSON(std::string_view text, std::string_view what);

// LoadJSON reads and parses path, then decodes through an ADL-found
// `Error FromJSON(const nlohmann::json&, T&)`.
template <class T>
Error LoadJSON(const std::string& path, T& target) {
  ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  ASSIGN_OR_RETURN(nlohmann::json doc, ParseJSON(text, path));
  return FromJSON(doc, target);
}

namespace detail {
// Test seam: replaces fsync(2) in every fsutil routine (nullptr restores the system call).
// The replacement returns -1 and sets errno to fail.
void SetFsyncForTesting(int (*fsync_fn)(int fd));
}  // namespace detail

}  // namespace vorn::fsutil
