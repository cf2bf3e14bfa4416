// The wall clock as the node stamps things with it (log lines, job and session times, data
// notices, ids, journal entries): milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

inline int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vorn
