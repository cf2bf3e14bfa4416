// Test helpers of the log's tests: opening a log that collects its replayed payloads, and the
// two append modes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "wal/wal.h"

namespace vorn::wal::testing {

// Opens the log at path and appends every replayed payload to *replayed.
inline Result<std::unique_ptr<Log>> OpenCollecting(const std::string& path, Options opts,
                                                   std::vector<std::string>* replayed) {
  return Open(path, opts, [replayed](std::string payload) {
    replayed->push_back(std::move(payload));
    return Error();
  });
}

inline Options Immediate() { return Options{}; }
inline Options Grouped(bool async = false) {
  Options o;
  o.GroupCommit = std::chrono::milliseconds(1);
  o.Async = async;
  return o;
}

}  // namespace vorn::wal::testing
