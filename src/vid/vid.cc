// The id generator. Layout of an id (16 bytes, written as 32 lowercase hex characters,
// high nibble first):
//   bytes 0-5    Unix time in milliseconds, 48 bits big-endian
//   bytes 6-13   sequence number, 64 bits big-endian
//   bytes 14-15  node id, always 0
// A new millisecond reseeds the sequence with a random value below 2^63; the same
// millisecond, or a clock that went back, increments it and keeps the last millisecond.
#include "vid/vid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"

namespace vorn::vid {

namespace detail {

uint64_t SystemSeed() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += size_t(n);
  }
  if (got < sizeof b) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return uint64_t(ns.count());
  }
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::string Format(int64_t ms, uint64_t seq) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  auto put = [&](int at, uint64_t v, int bytes) {
    for (int i = 0; i < 2 * bytes; i++) s[size_t(at + i)] = kHex[(v >> (4 * (2 * bytes - 1 - i))) & 15];
  };
  put(0, uint64_t(ms), 6);
  put(12, seq, 8);
  // Bytes 14-15, the node id 0, stay "0000".
  return s;
}

std::string Generator::Next(int64_t now_ms) {
  int64_t ms;
  uint64_t seq;
  {
    MutexLock lock(mu_);
    if (lastMs_ < now_ms) {
      lastMs_ = now_ms;
      seq_ = seed_() & ~(uint64_t(1) << 63);
    } else {
      seq_++;
    }
    ms = lastMs_;
    seq = seq_;
  }
  return Format(ms, seq);
}

}  // namespace detail

std::string New() {
  int64_t now = NowUnixMs();
  static detail::Generator* generator = new detail::Generator();  // lives for the process
  return generator->Next(now);
}

}  // namespace vorn::vid
