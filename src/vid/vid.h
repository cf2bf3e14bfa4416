// Time-ordered unique ids: 32 lowercase hex characters whose text order is their creation
// order within a process (48-bit Unix milliseconds, 64-bit sequence, 16-bit node id 0).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/mutex.h"

namespace vorn::vid {

// A new id; never fails. Safe from any thread.
std::string New();

namespace detail {

// Reads 8 bytes from the system's cryptographic random source, falling back to the current
// time in nanoseconds when it fails.
uint64_t SystemSeed();

// The id generator with its clock reading and random source handed in; New() is one
// process-wide Generator fed by the system clock.
class Generator {
 public:
  explicit Generator(uint64_t (*seed)() = SystemSeed) : seed_(seed) {}
  // The next id for a clock reading of now_ms (Unix milliseconds).
  std::string Next(int64_t now_ms);

 private:
  uint64_t (*seed_)();
  Mutex mu_;
  int64_t lastMs_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
};

// Lays out an id: 6 bytes of ms and 8 bytes of seq big-endian, node id 0, as hex.
std::string Format(int64_t ms, uint64_t seq);

}  // namespace detail
}  // namespace vorn::vid
