// The offline administrator reset: refused while a node holds the data root's LOCK; the new
// password is one line of standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "auth/auth.h"
#include "config/config.h"
#include "cmd/vorn-db-server/node.h"
#include "fsutil/fsutil.h"

namespace vorn::node {
namespace {

// Everything up to the first line feed, or to the end of input when there is none. An error
// only when nothing could be read.
Result<std::string> readLine(int fd) {
  std::string line;
  char c;
  while (true) {
    auto n = fsutil::ReadSome(fd, &c, 1, "standard input");
    if (!n.has_value()) {
      if (line.empty()) return n.error();
      break;
    }
    if (*n == 0) {
      if (line.empty()) return Error::New("EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

Error RunResetAdmin(const std::string& configPath, const std::string& user) {
  ASSIGN_OR_RETURN(config::Config cfg, config::Load(configPath));
  RETURN_IF_ERROR(fsutil::MkdirAllSync(cfg.Root, 0755));
  ASSIGN_OR_RETURN(RootLock lock, RootLock::Try(cfg.Root));
  if (!lock.Held()) {
    // No service unit is installed with the node: name the process that holds the root.
    std::string pid(TrimSpace(lock.Content()));
    if (pid.empty()) return Error::New("the server is running — stop the node first, then retry");
    return Errorf("the server is running — stop the node (pid {}) first, then retry", pid);
  }
  std::string prompt = fmt::format(
      "new password for {} (input is visible; pipe stdin to hide): ", Quote(user));
  (void)fsutil::WriteAll(STDERR_FILENO, prompt, "standard error");
  auto line = readLine(STDIN_FILENO);
  if (!line.has_value()) {
    return Wrapf(line.error(), "reading password: {}", line.error().message());
  }
  std::string password = std::move(*line);
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }
  if (password.empty()) return Error::New("empty password");

  std::string path = cfg.Root + "/users.json";
  struct stat st{};
  bool owned = ::stat(path.c_str(), &st) == 0;
  ASSIGN_OR_RETURN(auto store, auth::LoadStore(path));
  RETURN_IF_ERROR(store->EnsureAdmin(user, password));
  if (owned) {
    while (::chown(path.c_str(), st.st_uid, st.st_gid) != 0 && errno == EINTR) {
    }
  }
  std::string done =
      fmt::format("admin {} ready — SCRAM verifier written to {}\n", Quote(user), path);
  return fsutil::WriteAll(STDOUT_FILENO, done, "standard output");
}

}  // namespace vorn::node
