// Literal typing: a parsed literal turned into the stored value of a column, with the float,
// integer and bytes syntaxes of text cells, and the literal's text for messages.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "absl/container/flat_hash_set.h"
#include "geo/geo.h"
#include "sql/typing.h"

namespace vorn::sql {
namespace {

// 2^63 is exactly representable as a double while the largest int64, 2^63 - 1, is not, so range
// checks are half open: f >= -kTwo63 and f < kTwo63.
constexpr double kTwo63 = 9223372036854775808.0;

Error errTypeMismatch(const catalog::Channel& ch) {
  return Errorf("sql: value for {} does not match its declared type", Quote(ch.Name));
}
Error errBool(const catalog::Channel& ch) {
  return Errorf("sql: {} is bool, expects true/false or 0/1", Quote(ch.Name));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Error checkInsertCols(const Insert& in) {
  absl::flat_hash_set<std::string_view> seen;
  for (const auto& c : in.Cols) {
    // Names are compared byte for byte, so "a" and "A" count as two columns. The set holds views
    // into in.Cols, which outlives it.
    if (!seen.insert(c).second) return Errorf("sql: column {} is named twice in the INSERT", Quote(c));
  }
  return {};
}

bool parseInt64Text(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return false;
  // The digit scan has to come before from_chars: with the '+' of "+-7" skipped, from_chars alone
  // would accept "-7".
  for (size_t j = i; j < s.size(); ++j) {
    if (!isDigit(s[j])) return false;
  }
  // from_chars takes '-' but not '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), out, 10);
  // Digits that overflow, such as 9223372036854775808, come back with a non-zero ec and give
  // false.
  return ec == std::errc() && ptr == s.data() + s.size();
}

vorn::Result<double> litFloat(const catalog::Channel& ch, const Lit& lit) {
  switch (lit.Kind) {
    case litNum:
      // F is read even for integer literals, so whoever builds a Lit must fill F as well as I. NaN
      // differs from both 0 and 1 and is refused here.
      if (ch.Bool && lit.F != 0 && lit.F != 1) return errBool(ch);
      return lit.F;
    case litStr: {
      std::string_view t = TrimSpace(lit.S);
      // Text for a bool column never reaches ParseFloat, so the text "1.0" is refused although the
      // number 1.0 is accepted.
      if (ch.Bool) {
        if (t == "1" || EqualFold(t, "true")) return 1.0;
        if (t == "0" || EqualFold(t, "false")) return 0.0;
        return errBool(ch);
      }
      auto v = geo::ParseFloat(t);
      if (!v) return Errorf("sql: value {} for {} is not a number", Quote(lit.S), Quote(ch.Name));
      return *v;
    }
    default:
      return errTypeMismatch(ch);
  }
}

vorn::Result<int64_t> litInt(const catalog::Channel& ch, const Lit& lit) {
  switch (lit.Kind) {
    case litNum: {
      if (lit.IsInt) return lit.I;
      double f = lit.F;
      // An infinity equals its own trunc, so it passes this test and is refused by the range check
      // below.
      if (std::isnan(f) || std::trunc(f) != f) {
        return Errorf("sql: {} is int, expects a whole number", Quote(ch.Name));
      }
      if (f < -kTwo63 || f >= kTwo63) {
        return Errorf("sql: {} value {} is out of int64 range", Quote(ch.Name), geo::FormatShortest(f));
      }
      return int64_t(f);
    }
    case litStr: {
      int64_t v;
      if (!parseInt64Text(TrimSpace(lit.S), v)) {
        return Errorf("sql: value {} for {} is not an integer", Quote(lit.S), Quote(ch.Name));
      }
      return v;
    }
    default:
      return errTypeMismatch(ch);
  }
}

vorn::Result<std::string> litBytes(std::string_view s) {
  // The prefix is case-sensitive: "\X00" is kept as four characters of text, while "\x" alone
  // decodes to an empty value.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x') return std::string(s);
  std::string_view h = s.substr(2);
  if (h.size() % 2 != 0) {
    return Errorf("sql: bad hex bytes {}: odd number of hexadecimal digits ({})", Quote(s),
                  h.size());
  }
  auto nib = [](char c) -> int {
    if (isDigit(c)) return c - '0';
    c = AsciiLower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.resize(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    int hi = nib(h[i]), lo = nib(h[i + 1]);
    if (hi < 0 || lo < 0) {
      // The offset counts from the first digit after "\x", and the high digit is reported first:
      // "\x0g" gives offset 1, "\xg0" offset 0.
      size_t at = hi < 0 ? i : i + 1;
      return Errorf("sql: bad hex bytes {}: invalid byte {} at offset {}", Quote(s),
                    QuoteChar(h[at]), at);
    }
    // For "1f", hi is 1 and lo is 15, giving 1 << 4 | 15 = 31.
    out[i / 2] = char(hi << 4 | lo);
  }
  return out;
}

std::string litText(const Lit& l) {
  switch (l.Kind) {
    case litNum:
      if (l.IsInt) return fmt::format("{}", l.I);
      return geo::FormatShortest(l.F);
    case litStr:
      return l.S;
    default:
      return "null";
  }
}

vorn::Result<record::Value> litValue(const catalog::Channel& ch, const Lit& lit) {
  switch (ch.Kind) {
    case record::KindF64: {
      ASSIGN_OR_RETURN(double f, litFloat(ch, lit));
      return record::Value::OfF64(f);
    }
    case record::KindString:
      // A number is not turned into text for a string column, and the text is stored untrimmed.
      if (lit.Kind != litStr) return errTypeMismatch(ch);
      return record::Value::OfString(lit.S);
    case record::KindI64:
      // Geo columns share the int64 storage kind, so the flag is tested first; otherwise a plain
      // integer would be stored as a cell.
      if (ch.Geo) {
        if (lit.Kind != litStr) return Errorf("sql: {} is geo, expects 'lat,lon'", Quote(ch.Name));
        auto cell = geo::Parse(lit.S);
        if (!cell) {
          return Wrapf(cell.error(), "sql: {}: {}", Quote(ch.Name), cell.error().message());
        }
        return record::Value::OfI64(*cell);
      } else {
        ASSIGN_OR_RETURN(int64_t i, litInt(ch, lit));
        return record::Value::OfI64(i);
      }
    case record::KindBytes: {
      if (lit.Kind != litStr) return errTypeMismatch(ch);
      ASSIGN_OR_RETURN(std::string b, litBytes(lit.S));
      return record::Value::OfBytes(std::move(b));
    }
    default:
      return errTypeMismatch(ch);
  }
}

vorn::Result<int64_t> tsMillis(const Lit& l) {
  switch (l.Kind) {
    case litNum: {
      double f = std::trunc(l.F);
      // Beyond the int64 range (or NaN) a conversion would store the row at a wrapped time.
      if (!(f >= -kTwo63 && f < kTwo63)) {
        // NaN lands here too: it fails both comparisons, and the condition is negated.
        return Errorf("sql: ts {} is not a number (unix ms)", Quote(litText(l)));
      }
      return int64_t(f);
    }
    case litStr: {
      int64_t v;
      if (!parseInt64Text(TrimSpace(l.S), v)) {
        return Errorf("sql: ts {} is not a number (unix ms)", Quote(l.S));
      }
      return v;
    }
    default:
      return Error::New("sql: ts must be a number (unix ms)");
  }
}

}  // namespace vorn::sql
