// The end-to-end launcher: posix_spawn with the child's descriptors set up by file actions.
#include "testing/node_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/testing.h"

// Runs a server binary as a child process, feeds its standard input and observes it through files
// and /proc. Start makes a temporary directory for the child's output, which Stdout, Stderr and
// WaitForStderr read back, even while the child runs. Running and Wait can both reap the child and
// record that in done_ and status_, so later calls neither wait again nor signal a reaped pid. The
// destructor kills and reaps a child that is still unreaped, then removes the directory.
extern char** environ;

namespace vorn::testing {

std::string NodeBinary() {
  const char* p = std::getenv("VORN_DB_SERVER");
  return p != nullptr ? p : "";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  // The port in sa is still 0, which makes the kernel pick a free one; getsockname reads back its
  // choice.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) ::close(fd);
  EXPECT_NE(port, 0) << "no free port";
  return port;
}

std::unique_ptr<NodeProcess> NodeProcess::Start(const std::string& binary,
                                                const std::vector<std::string>& args,
                                                std::string_view stdinData,
                                                const std::vector<std::string>& env) {
  std::unique_ptr<NodeProcess> p(new NodeProcess());
  char tmpl[] = "/tmp/vorn_node_proc.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return nullptr;
  }
  // Set before anything else can fail, so that an early return, which destroys p, also removes the
  // directory.
  p->dir_ = tmpl;
  int in[2];
  // Close-on-exec keeps the child from inheriting the write end, which would hold its own input
  // open and hide the end of input. The copy that dup2 makes at descriptor 0 does not carry the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::string out = p->dir_ + "/stdout", err = p->dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argStore{binary};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore's strings, so argStore must stay unchanged until posix_spawn
  // returns; envStore and envp follow the same rule.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; e++) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&p->pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ADD_FAILURE() << "spawn " << binary << ": " << strerror(rc);
    return nullptr;
  }
  // The child may exit without reading; a write to a closed pipe must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < stdinData.size()) {
    // Blocks while the pipe is full, so Start returns only once all the input is in the pipe or a
    // write has failed.
    ssize_t n = ::write(in[1], stdinData.data() + off, stdinData.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  return p;
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {

// The number of a "Name:   <n>" line of /proc/<pid>/status (0 when missing).
int64_t statusValue(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon check keeps a longer name with the same prefix from matching. stoll skips the
    // padding and stops at the unit: "VmRSS:   2048 kB" yields 2048, which statusBytes turns into
    // 2097152.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stoll(line.substr(name.size() + 1));
  }
  return 0;
}

// A "Name:   <n> kB" line of /proc/<pid>/status, in bytes (0 when missing).
int64_t statusBytes(pid_t pid, std::string_view name) { return statusValue(pid, name) * 1024; }

}  // namespace

int64_t NodeProcess::ResidentBytes() const { return statusBytes(pid_, "VmRSS"); }

int64_t NodeProcess::Threads() const { return statusValue(pid_, "Threads"); }

int64_t NodeProcess::PeakResidentBytes() const { return statusBytes(pid_, "VmHWM"); }

bool NodeProcess::ResetPeakResident() const {
  std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
  out << "5";
  // Forces the write now, so that a refusal by the kernel shows in the stream state returned
  // below.
  out.flush();
  return bool(out);
}

bool NodeProcess::Running() {
  if (done_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    done_ = true;
    // An exit code is kept as it is and a signal is moved above 128, so SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool NodeProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (Stderr().find(text) != std::string::npos) return true;
    // Reads once more, since the child may have written the text after the first look and before
    // it ended.
    if (!Running()) return Stderr().find(text) != std::string::npos;
    // The maximum stands for no limit and must skip the comparison, where converting it to the
    // clock's finer unit would overflow.
    const bool bounded = timeout != std::chrono::milliseconds::max();
    if (bounded && std::chrono::steady_clock::now() - start > timeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NodeProcess::WaitReady() { return WaitForStderr("pg-wire listening:", std::chrono::milliseconds::max()); }

std::string NodeProcess::Stderr() const { return ReadBytes(dir_ + "/stderr"); }
std::string NodeProcess::Stdout() const { return ReadBytes(dir_ + "/stdout"); }

void NodeProcess::Signal(int sig) const {
  if (!done_) ::kill(pid_, sig);
}

int NodeProcess::Wait() {
  while (!done_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r < 0 && errno == EINTR) continue;
    done_ = true;
    // A waitpid failure other than an interruption ends the loop with -1, as a retry could go on
    // forever.
    status_ = r == pid_ ? (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) : -1;
  }
  return status_;
}

RunResult RunNode(const std::string& binary, const std::vector<std::string>& args,
                  std::string_view stdinData) {
  RunResult r;
  auto p = NodeProcess::Start(binary, args, stdinData);
  if (p == nullptr) return r;
  r.Status = p->Wait();
  // The output has to be copied while p lives, because its destructor deletes the files.
  r.Stdout = p->Stdout();
  r.Stderr = p->Stderr();
  return r;
}

}  // namespace vorn::testing
