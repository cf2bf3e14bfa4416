// The re-exec restart: the process image replaced by a fresh start of the same executable
// with the arguments it was started with (read back from /proc/self/cmdline) and its
// current environment.
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fsutil/fsutil.h"
#include "setup/setup.h"

extern char** environ;

namespace vorn::setup {

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::FromErrno(errno, "readlink /proc/self/exe");
  if (size_t(n) >= sizeof buf - 1) return Error::New("readlink /proc/self/exe: path too long");
  return std::string(buf, size_t(n));
}

Error Reexec(const std::string& exe) {
  ASSIGN_OR_RETURN(std::string cmdline, fsutil::ReadFile("/proc/self/cmdline"));
  std::vector<char*> argv;
  for (size_t at = 0; at < cmdline.size();) {
    argv.push_back(cmdline.data() + at);
    at = cmdline.find('\0', at);
    if (at == std::string::npos) break;
    at++;
  }
  if (argv.empty()) return Error::New("restart: the process has no arguments");
  argv.push_back(nullptr);
  // Descriptors are opened close-on-exec; this also covers any a library opened without it,
  // so the new image starts with standard input, output and error alone.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(exe.c_str(), argv.data(), environ);
  return Error::FromErrno(errno, "execve " + exe);
}

}  // namespace vorn::setup
