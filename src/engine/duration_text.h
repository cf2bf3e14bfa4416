// The duration text of the store's debug lines, rounded to whole milliseconds: 0s, 15ms,
// 1.234s, 2m3.5s, 1h0m0s.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace vorn::engine {

inline std::string durationText(int64_t ms) {
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, secs);
  if (m > 0) return fmt::format("{}m{}s", m, secs);
  return secs + "s";
}

}  // namespace vorn::engine
