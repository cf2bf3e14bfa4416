// Lexing a statement text into tokens, the token cursor operations and the number conversions.
#include "sql/parse/lexer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorn::sql {
namespace {

// Turns statement text into tokens one at a time and converts number tokens to doubles, int64
// values and millisecond durations. The scanner looks up each byte's class in a table built at
// compile time, skips blanks and comments, then stores one token and the position after it. The
// cursor operations test that current token and advance past it, so the grammar has one token of
// lookahead and no way back. A lexical error is stored once and turns the rest of the stream into
// end tokens, so callers must ask for the error separately.
enum : uint8_t {
  cSpace = 1,
  cDigit = 2,
  cIdentStart = 4,  // letter, underscore, dollar sign
  cPunct1 = 8,      // ( ) , * ; =
};

// Bytes not set here keep class 0. Quotes, minus, '<', '>' and '!' are among them, because their
// meaning depends on the following bytes and advance() compares them directly; whatever is left
// over is an unexpected character.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> c{};
  c[' '] = c['\t'] = c['\n'] = c['\r'] = cSpace;
  for (int b = '0'; b <= '9'; b++) c[b] = cDigit;
  for (int b = 'a'; b <= 'z'; b++) c[b] = cIdentStart;
  for (int b = 'A'; b <= 'Z'; b++) c[b] = cIdentStart;
  c['_'] = c['$'] = cIdentStart;
  for (char b : {'(', ')', ',', '*', ';', '='}) c[uint8_t(b)] = cPunct1;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

// The cast to uint8_t matters: char may be signed, and a byte above 127 would otherwise index
// before the table.
inline bool isDigit(char c) { return kClass[uint8_t(c)] & cDigit; }
inline bool isIdentByte(char c) { return kClass[uint8_t(c)] & (cDigit | cIdentStart); }

Error unexpected(char c) { return Errorf("sql: unexpected character {}", QuoteChar(c)); }

}  // namespace

// Relies on the lexer having set doubled only when the quotes inside s come in pairs. For it''s
// the loop copies the first quote and steps over the second, giving it's.
void token::appendValue(std::string& out) const {
  if (!doubled) {
    out.append(s);
    return;
  }
  for (size_t k = 0; k < s.size(); k++) {
    out += s[k];
    if (s[k] == '\'') k++;  // the second quote of a pair
  }
}

std::string token::value() const {
  std::string out;
  appendValue(out);
  return out;
}

// Replaces cur_ with the next token and moves pos_ behind it. Repeated calls at the end are
// harmless: they store the zero token again and leave err_ as it was.
void lexer::advance() {
  const char* p = src_.data();
  const size_t n = src_.size();
  size_t i = pos_;
  for (;;) {
    if (i >= n) {
      cur_ = token{};
      pos_ = n;
      return;
    }
    const char c = p[i];
    if (kClass[uint8_t(c)] & cSpace) {
      i++;
      continue;
    }
    // Tested before numbers, so "--5" is a comment and not a minus followed by -5. The scan stops
    // on the newline itself, which the next round skips as a blank; a comment without a newline
    // runs to the end of the text.
    if (c == '-' && i + 1 < n && p[i + 1] == '-') {
      const void* q = std::memchr(p + i, '\n', n - i);
      i = q == nullptr ? n : size_t(static_cast<const char*>(q) - p);
      continue;
    }
    break;
  }
  const char c = p[i];
  const uint8_t cls = kClass[uint8_t(c)];
  if (cls & cIdentStart) {
    size_t start = i++;
    while (i < n && isIdentByte(p[i])) i++;
    cur_ = token{tIdent, false, std::string_view(p + start, i - start)};
  } else if ((cls & cDigit) || (c == '-' && i + 1 < n && isDigit(p[i + 1]))) {
    // The first byte, a digit or the minus, is taken unchecked. Points are not counted here:
    // "1.2.3" becomes one token and is rejected later by parseFloatText. Since a minus directly
    // before a digit belongs to the number, "3-5" gives 3 and -5.
    size_t start = i++;
    while (i < n && (isDigit(p[i]) || p[i] == '.')) i++;
    // An exponent belongs to the number only when digits follow it, so "1ms" stays a duration.
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
      size_t j = i + 1;
      if (j < n && (p[j] == '+' || p[j] == '-')) j++;
      if (j < n && isDigit(p[j])) {
        i = j;
        while (i < n && isDigit(p[i])) i++;
      }
    }
    cur_ = token{tNumber, false, std::string_view(p + start, i - start)};
  } else if (cls & cPunct1) {
    cur_ = token{tPunct, false, std::string_view(p + i, 1)};
    i++;
  } else if (c == '\'') {
    size_t start = ++i;
    bool doubled = false;
    for (;;) {
      // The bound check covers an opening quote that is the last byte, where nothing is left to
      // search.
      const void* q = i < n ? std::memchr(p + i, '\'', n - i) : nullptr;
      if (q == nullptr) {
        err_ = Error::New("sql: unterminated string");
        cur_ = token{};
        pos_ = n;
        return;
      }
      i = size_t(static_cast<const char*>(q) - p);
      // Two quotes in a row are content, so the search resumes behind both. In '''' the first
      // inner pair sets doubled and the last quote closes the literal, leaving two raw quotes that
      // value() turns into one.
      if (i + 1 < n && p[i + 1] == '\'') {
        doubled = true;
        i += 2;
        continue;
      }
      break;
    }
    cur_ = token{tString, doubled, std::string_view(p + start, i - start)};
    i++;
  } else if ((c == '<' || c == '>') && i + 1 < n && p[i + 1] == '=') {
    // The two-byte marks must be tried before the single '<' and '>', or "<=" would split into two
    // tokens.
    cur_ = token{tPunct, false, std::string_view(p + i, 2)};
    i += 2;
  } else if (c == '<' && i + 1 < n && p[i + 1] == '>') {
    // This view points at a string constant instead of the statement text, so the grammar needs to
    // know only one spelling of the operator.
    cur_ = token{tPunct, false, "!="};
    i += 2;
  } else if (c == '<' || c == '>') {
    cur_ = token{tPunct, false, std::string_view(p + i, 1)};
    i++;
  } else if (c == '!' && i + 1 < n && p[i + 1] == '=') {
    cur_ = token{tPunct, false, std::string_view(p + i, 2)};
    i += 2;
  } else {
    err_ = unexpected(c);
    cur_ = token{};
    // Jumping to the end makes each later advance() yield the zero token, so no second error can
    // replace this one.
    i = n;
  }
  pos_ = i;
}

// An error token is also tEOF, so the loop stops at the first error as well as at the end of the
// text.
Error lexer::finish() {
  while (cur_.kind != tEOF) advance();
  return err_;
}

// atEnd() is true after an error too, so err() must be checked before the collected tokens are
// returned.
vorn::Result<std::vector<token>> lex(std::string_view src) {
  std::vector<token> toks;
  lexer l(src);
  while (!l.atEnd()) toks.push_back(l.next());
  if (!l.err().ok()) return l.err();
  return toks;
}

void lowerInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t k = 0; k < s.size(); k++) out[k] = AsciiLower(s[k]);
}

// ---- Number conversions ----

vorn::Result<double> parseFloatText(std::string_view text) {
  // Syntax: -? digits ( . digits* )? ( [eE] [+-]? digits )?  (the lexer makes the digits,
  // points and exponents; check the rest)
  size_t k = 0;
  bool neg = false;
  if (k < text.size() && text[k] == '-') {
    neg = true;
    k++;
  }
  size_t intStart = k;
  while (k < text.size() && isDigit(text[k])) k++;
  // At least one digit must come before the point, which rejects "", "-" and ".5".
  bool ok = k > intStart;
  if (ok && k < text.size() && text[k] == '.') {
    k++;
    while (k < text.size() && isDigit(text[k])) k++;
  }
  if (ok && k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    k++;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) k++;
    size_t expStart = k;
    while (k < text.size() && isDigit(text[k])) k++;
    ok = k > expStart;
  }
  // Leftover text is a syntax error: for "1.2.3" the scan stops at the second point, with k at 3
  // of 5.
  if (!ok || k != text.size()) {
    return Errorf("sql: bad number {}: invalid syntax", Quote(text));
  }
  double v = 0;
  // from_chars alone would accept words such as "inf" and "nan"; the scan above has already ruled
  // them out.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(v)) return v;
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(v))) {
    // strtod tells an overflow (infinite) from an underflow, which rounds to a subnormal or zero.
    std::string copy(text);
    // strtod needs a terminating NUL, which a view into the statement does not guarantee, hence
    // the copy.
    double u = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(u)) return Errorf("sql: bad number {}: value out of range", Quote(text));
    if (u == 0) u = neg ? -0.0 : 0.0;
    return u;
  }
  return Errorf("sql: bad number {}: invalid syntax", Quote(text));
}

// The whole text must be consumed, so "3." and "1e3" return false. out may already hold the parsed
// prefix then; use it only after true.
bool parseIntText(std::string_view text, int64_t& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto [ptr, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && ptr == e;
}

int64_t truncToInt64(double f) {
  // NaN fails both range comparisons below and would reach the cast, where the conversion is
  // undefined.
  if (std::isnan(f)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (f >= kTwo63) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself is a valid int64.
  if (f < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);  // truncates toward zero; in range here
}

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Addition overflows only when both operands have the same sign, so the sign of b alone picks
    // the limit.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// ---- Token operations ----

bool lexer::isKw(std::string_view word) const {
  // The kind check keeps a string literal such as 'select' from matching the keyword.
  return cur_.kind == tIdent && EqualFold(cur_.s, word);
}

bool lexer::kw(std::string_view word) {
  if (!isKw(word)) return false;
  advance();
  return true;
}

Error lexer::expectKw(std::string_view word) {
  if (kw(word)) return Error();
  std::string upper(word);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c;
  // The failed kw() consumed nothing, so peek() still shows the offending token; at the end of the
  // text it is quoted as "".
  return Errorf("sql: expected {}, got {}", upper, Quote(peek().value()));
}

Error lexer::expectPunct(std::string_view p) {
  if (punct(p)) return Error();
  return Errorf("sql: expected {}, got {}", Quote(p), Quote(peek().value()));
}

Error lexer::identInto(std::string& out) {
  // The token is consumed even when it is not an identifier, unlike in expectKw and expectPunct.
  const token t = next();
  if (t.kind != tIdent) return Errorf("sql: expected identifier, got {}", Quote(t.value()));
  lowerInto(t.s, out);
  return Error();
}

vorn::Result<std::string> lexer::ident() {
  std::string out;
  RETURN_IF_ERROR(identInto(out));
  return out;
}

vorn::Result<std::string> lexer::str() {
  const token t = next();
  if (t.kind != tString) return Errorf("sql: expected string literal, got {}", Quote(t.value()));
  return t.value();
}

vorn::Result<double> lexer::number() {
  const token t = next();
  if (t.kind != tNumber) return Errorf("sql: expected number, got {}", Quote(t.value()));
  return parseFloatText(t.s);
}

vorn::Result<int64_t> lexer::intNumber() {
  const token t = next();
  if (t.kind != tNumber) return Errorf("sql: expected number, got {}", Quote(t.value()));
  // An integer text is taken exactly: the same as through a float up to 2^53, and without
  // losing precision beyond.
  int64_t v;
  if (parseIntText(t.s, v)) return v;
  // Reached for fractions, exponents and integers outside int64: "2.9" gives 2, and
  // 9223372036854775808 saturates to the int64 maximum.
  ASSIGN_OR_RETURN(double f, parseFloatText(t.s));
  return truncToInt64(f);
}

vorn::Result<int64_t> lexer::duration() {
  // The number is truncated before the unit applies, so "1.5 h" is one hour, 3600000 ms.
  ASSIGN_OR_RETURN(int64_t n, intNumber());
  const token& t = peek();
  if (t.kind != tIdent) return n;
  int64_t mul;
  if (EqualFold(t.s, "ms")) {
    mul = 1;
  } else if (EqualFold(t.s, "s")) {
    mul = 1000;
  } else if (EqualFold(t.s, "m")) {
    mul = 60000;
  } else if (EqualFold(t.s, "h")) {
    mul = 3600000;
  } else if (EqualFold(t.s, "d")) {
    mul = 86400000;
  } else {
    // An unknown word is not consumed, so the grammar can still read it as its next keyword.
    return n;
  }
  advance();
  int64_t r;
  if (__builtin_mul_overflow(n, mul, &r)) {
    // mul is positive, so the sign of n tells which limit was passed.
    r = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace vorn::sql
