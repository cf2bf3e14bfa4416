// Floating-point texts: the number syntax accepted in string literals, and the shortest
// text of a float for messages.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/base.h"
#include "geo/geo.h"

namespace vorn::geo {

namespace {

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  auto bad = [s] { return Errorf("geo: {} is not a number", Quote(s)); };
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "nan")) return std::nan("");
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // Digits, one optional point, an exponent (e for decimal, p and required for hexadecimal);
  // an underscore must stand between two digits, or between the hex prefix and a digit.
  std::string clean;
  clean.reserve(body.size());
  size_t i = hex ? 2 : 0;
  bool digits = false, point = false, exp = false, expDigits = false;
  for (; i < body.size(); i++) {
    char c = body[i];
    if (c == '_') {
      bool leftOK = (i > 0 && isDigit(body[i - 1], hex && !exp)) || (hex && i == 2);
      bool rightOK = i + 1 < body.size() && isDigit(body[i + 1], hex && !exp);
      if (!leftOK || !rightOK) return bad();
      continue;
    }
    if (!exp && isDigit(c, hex)) {
      digits = true;
    } else if (!exp && !point && c == '.') {
      point = true;
    } else if (!exp && ((!hex && (c == 'e' || c == 'E')) || (hex && (c == 'p' || c == 'P')))) {
      if (!digits) return bad();
      exp = true;
      clean += hex ? 'p' : 'e';
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) clean += body[++i];
      continue;
    } else if (exp && c >= '0' && c <= '9') {
      expDigits = true;
    } else {
      return bad();
    }
    clean += c;
  }
  if (!digits || (exp && !expDigits) || (hex && !exp)) return bad();
  double v = 0;
  const char* b = clean.data();
  const char* e = b + clean.size();
  auto [ptr, ec] = std::from_chars(b, e, v, hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != e || (ec != std::errc() && ec != std::errc::result_out_of_range)) return bad();
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) {
    // Beyond the double range fails; an underflow rounds to a subnormal or zero as strtod does.
    std::string text = (hex ? "0x" : "") + clean;
    double u = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(u)) return bad();
    v = u;
  }
  return neg ? -v : v;
}

std::string FormatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // d[.ddd]e±XX, the shortest digits that read back
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 6) {
    // Go-style exponent: sign and at least two digits.
    std::string mant = sci.substr(0, epos);
    int a = exp < 0 ? -exp : exp;
    return mant + (exp < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + std::to_string(a);
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

}  // namespace vorn::geo
