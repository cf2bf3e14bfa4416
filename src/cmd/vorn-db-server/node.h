// The lives of the vorn-db-server process: the node (start-up, serving, shut-down) and the
// offline administrator reset, with the standard-error log they write their notes to and the
// data root's LOCK protocol.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "cmd/vorn-db-server/flags.h"
#include "sql/sql.h"

namespace vorn::node {

// One line on standard error behind the local date and time ("2006/01/02 15:04:05 "),
// written with one write so that lines of different threads never mix.
void Note(std::string_view line);

// The data root's LOCK file: <root>/LOCK (mode 0644) holding an exclusive flock while a node
// runs on the root, its content the holder's process id in decimal without a line end.
class RootLock {
 public:
  RootLock() = default;
  RootLock(RootLock&& o) noexcept : fd_(o.fd_), held_(o.held_) { o.fd_ = -1; }
  RootLock& operator=(RootLock&&) = delete;
  ~RootLock();
  // Opens or creates <root>/LOCK and tries the lock without waiting; Held() tells whether
  // it was taken. The file's content is not changed.
  static Result<RootLock> Try(const std::string& root);
  bool Held() const { return held_; }
  // The file's current content (the holder's pid), "" when it cannot be read.
  std::string Content() const;
  // Replaces the content with this process's id (only while held).
  Error WritePID() const;

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The offline reset of an administrator's password: reads one line from standard input.
Error RunResetAdmin(const std::string& configPath, const std::string& user);

// The first-run wizard on -setup-listen: returns the exit status when it could not serve, or
// when a finished setup could not replace the process.
int RunWizard(const Flags& flags);

// Node mode: returns the process's exit status (1 after a fatal start-up failure, which it
// notes on standard error; the status of shut-down otherwise). Every SQL session is served
// by engines, which must outlive the node.
int RunNode(const Flags& flags, const sql::EngineSet& engines);

}  // namespace vorn::node
