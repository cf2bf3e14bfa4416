// Float, bytes, quoted and duration texts.
#include "server/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/base.h"

namespace vorn::server {

// Writes no terminating zero, so callers must use the returned length.
size_t FormatFloatG(char* p, double v, bool pgInfinity) {
  auto put = [p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return s.size();
  };
  if (std::isnan(v)) return put("NaN");
  if (std::isinf(v)) {
    if (pgInfinity) return put(v > 0 ? "Infinity" : "-Infinity");
    return put(v > 0 ? "+Inf" : "-Inf");
  }
  // The shortest digits of a double below 1e6 (or at least 1e-4) never round across that
  // power of ten, so the magnitude alone picks the form.
  double a = std::fabs(v);
  // Zero is tested apart since it lies below 1e-4 and would otherwise print as 0e+00.
  std::chars_format f = (a == 0 || (a >= 1e-4 && a < 1e6)) ? std::chars_format::fixed
                                                           : std::chars_format::scientific;
  // No precision is given, which asks to_chars for the shortest text that reads back exactly. A
  // long one such as -1.7976931348623157e+308 takes 24 characters, so the buffer suffices and r.ec
  // goes unchecked.
  auto r = std::to_chars(p, p + kFloatTextMax, v, f);
  return size_t(r.ptr - p);
}

void AppendFloatText(std::string& out, double v) {
  char b[kFloatTextMax];
  out.append(b, FormatFloatG(b, v, true));
}

void AppendFloatG(std::string& out, double v) {
  char b[kFloatTextMax];
  out.append(b, FormatFloatG(b, v, false));
}

std::string FloatG(double v) {
  std::string s;
  AppendFloatG(s, v);
  return s;
}

std::string QuoteCut(std::string_view s, size_t max) {
  if (s.size() <= max) return Quote(s);
  // Here s[cut] is the first byte left out; while it continues a UTF-8 character the cut moves
  // back. With max 2, "aé" (61 c3 a9) is cut to "a".
  size_t cut = max;
  while (cut > 0 && (uint8_t(s[cut]) & 0xc0) == 0x80) cut--;
  return Quote(s.substr(0, cut)) + "\u2026";
}

void AppendBytesHex(std::string& out, std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + 2 + 2 * b.size());
  char* p = out.data() + at;
  *p++ = '\\';
  *p++ = 'x';
  // Unsigned, so that a byte from 0x80 up doesn't give a negative index.
  for (unsigned char c : b) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
}

std::string FormatDurationMs(int64_t ms) {
  if (ms == 0) return "0s";
  std::string out;
  // Negated as unsigned because the smallest int64_t has no positive counterpart.
  uint64_t u = ms < 0 ? uint64_t(0) - uint64_t(ms) : uint64_t(ms);
  if (ms < 0) out += '-';
  if (u < 1000) return out + fmt::format("{}ms", u);
  // 123004 ms splits into h 0, m 2, s 3 and frac 4, giving 2m3.004s.
  uint64_t h = u / 3600000, m = u / 60000 % 60, s = u / 1000 % 60, frac = u % 1000;
  if (h > 0) out += fmt::format("{}h", h);
  // Once hours are written, zero minutes are too: 3605000 ms is 1h0m5s.
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}", s);
  // Padding keeps the place value (4 becomes 004) and trimming shortens 500 to 5. The loop stops
  // because a nonzero frac has a nonzero digit.
  if (frac != 0) {
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 's';
  return out;
}

}  // namespace vorn::server
