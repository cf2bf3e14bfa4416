// Package-internal: the file beneath a log (the seam tests use to inject faults), its
// operating-system implementation, and the replay scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "wal/wal.h"

namespace vorn::wal::detail {

// The largest payload of one frame (64 MiB); also the largest length a frame header may hold.
inline constexpr uint32_t maxFrame = 67108864;
// Bit 31 of a frame's length word: set on every frame of a batch but its last.
inline constexpr uint32_t contFlag = 0x80000000u;
inline constexpr size_t frameHeaderSize = 8;

struct WriteResult {
  size_t n = 0;  // bytes written, also when err is set
  Error err;
};

// The five operations a log performs on its file.
class logFile {
 public:
  virtual ~logFile() = default;
  virtual Error Close() = 0;
  // whence is SEEK_SET or SEEK_CUR; returns the new offset.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Error Sync() = 0;
  virtual Error Truncate(int64_t size) = 0;
  // Writes all of data unless an error stops it.
  virtual WriteResult Write(std::string_view data) = 0;
};

// A log over an already positioned file, without replay: how tests put a fake file under a
// log, and benchmarks a counting one.
Result<std::unique_ptr<Log>> OpenWithFile(std::unique_ptr<logFile> file, Options opts);
// For tests: the bytes queued for the next group flush.
size_t PendingBytes(Log& log);
// For tests: the capacity of the written batches' buffers kept for the next appenders.
size_t SpareBytes(Log& log);

// The operating system's file over an open descriptor, which it owns from now on.
std::unique_ptr<logFile> NewOSFile(int fd, std::string path);

// Reads the log in fd from its start, handing each payload of every committed batch to replay
// (when given), and returns the end of the last committed batch. Does not change the file.
// A zero-filled tail is reported through warn (when given) before it is left out.
Result<int64_t> scanLog(int fd, const std::string& path,
                        const std::function<Error(std::string payload)>& replay,
                        const std::function<void(std::string_view line)>& warn);

}  // namespace vorn::wal::detail
