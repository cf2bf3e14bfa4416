// The duration text of the configuration file: [sign] (number unit)+, or "0".
#include <cstdint>

#include "base/quote.h"
#include "config/config.h"

namespace vorn::config {

namespace {

// Parses a duration text into a signed count of nanoseconds. After an optional sign, each round of
// the loop reads one number with its unit, scales it through unitNanos and adds it to an unsigned
// total; the sign is applied at the end. Nanos is written only on success, so a refused text
// leaves the old value. Unsigned arithmetic up to 2^63 lets the most negative int64_t be read too.
constexpr uint64_t kLimit = uint64_t(1) << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Error Duration::UnmarshalText(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Errorf("invalid duration {}", Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    Nanos = 0;
    return Error();
  }
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Checked before multiplying, so v * 10 + 9 still fits in 64 bits; the test after it then
      // refuses anything above 2^63.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 63 bits hold are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool full = false;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Dropped digits are still consumed but raise neither frac nor scale, so frac / scale
        // keeps its value.
        if (full || frac > (kLimit - 1) / 10 - 1) {
          full = true;
          continue;
        }
        frac = frac * 10 + uint64_t(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" pass; a lone dot has no digits on either side and is refused.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    // A bare "5" ends here; only "0", signed or not, may go without a unit.
    if (u == 0) return Errorf("missing unit in duration {}", Quote(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitNanos(unitText);
    if (unit == 0) return Errorf("unknown unit {} in duration {}", Quote(unitText), Quote(orig));
    // Dividing the limit avoids an overflowing product: 2562047h passes, 2562048h does not.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // For "1.5h", 5 * (3.6e12 / 10) adds 1.8e12; parts of a nanosecond are cut off.
      v += uint64_t(double(frac) * (double(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    // 2^63 has no positive int64_t, so negating it after the cast would overflow.
    Nanos = total == kLimit ? INT64_MIN : -int64_t(total);
    return Error();
  }
  if (total > kLimit - 1) return invalid();
  Nanos = int64_t(total);
  return Error();
}

}  // namespace vorn::config
