// A launcher for end-to-end tests: runs the built vorn-db-server as a child process with its
// standard input fed from a text and its standard output and error kept in files, and picks
// free loopback ports for its listeners.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

// The path of the vorn-db-server executable under test: $VORN_DB_SERVER (set by CTest).
std::string NodeBinary();

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

class NodeProcess {
 public:
  // Starts binary with args. stdinData is written to the child's standard input, which is
  // then closed (so a child that reads more sees the end of input). env entries
  // ("NAME=value") are added to this process's environment.
  static std::unique_ptr<NodeProcess> Start(const std::string& binary,
                                            const std::vector<std::string>& args,
                                            std::string_view stdinData = {},
                                            const std::vector<std::string>& env = {});
  // Kills the child when it still runs.
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's resident set in bytes (0 when it cannot be read).
  int64_t ResidentBytes() const;
  // The child's number of threads (0 when it cannot be read).
  int64_t Threads() const;
  // The most resident memory the node has held since it started or since ResetPeakResident
  // (the kernel's high-water mark), and the reset itself (false when the kernel refused it).
  int64_t PeakResidentBytes() const;
  bool ResetPeakResident() const;
  // Waits until standard error holds text (true), the child has ended or timeout passed
  // (false).
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the node says it listens ("pg-wire listening:" on standard error; true) or
  // has ended (false), however long a loaded machine or a sanitizer makes its start-up: the
  // test's own time limit is the bound.
  bool WaitReady();
  std::string Stderr() const;
  std::string Stdout() const;
  void Signal(int sig) const;
  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int Wait();
  bool Running();

 private:
  NodeProcess() = default;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
  std::string dir_;  // holds stdout and stderr
};

// Runs binary to its end and returns its exit status with its output.
struct RunResult {
  int Status = -1;
  std::string Stdout;
  std::string Stderr;
};
RunResult RunNode(const std::string& binary, const std::vector<std::string>& args,
                  std::string_view stdinData = {});

}  // namespace vorn::testing
