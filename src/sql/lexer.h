// The dialect's lexer and token stream: lex() turns a statement text into tokens that are views
// into the text, and lexer carries the cursor operations every grammar routine uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::sql {

enum tokKind : uint8_t {
  tEOF = 0,  // end of the list; the zero token
  tIdent = 1,
  tNumber = 2,
  tString = 3,
  tPunct = 4,
};

// One token. s views the statement text: an identifier or number as written, a punctuation
// mark ("<>" is stored as "!="), or the bytes between a string literal's quotes. A string
// holding doubled quotes has `doubled` set; value() collapses them.
struct token {
  tokKind kind = tEOF;
  bool doubled = false;
  std::string_view s;

  // The token's text as the messages show it: a string literal's value, else s.
  std::string value() const;
  // Appends the text of value() to out.
  void appendValue(std::string& out) const;
};

// Number conversions of the dialect. A number token is an optional minus, digits and points.
// parseFloatText: a decimal floating-point number (digits, optional point and fraction); more
// than one point is invalid syntax, a value beyond the double range is out of range. Both
// errors quote the text.
Result<double> parseFloatText(std::string_view text);
// parseIntText: a base-10 signed integer that fits int64; false when it does not.
bool parseIntText(std::string_view text, int64_t& out);
// A float truncated toward zero to int64, saturating at the int64 limits (NaN gives 0).
int64_t truncToInt64(double f);
// a + b and a - b saturating at the int64 limits.
int64_t satAdd(int64_t a, int64_t b);

class lexer {
 public:
  std::vector<token> toks;
  size_t i = 0;  // index of the next token; may pass the end

  // The token at the cursor (the zero token past the end); the cursor stays.
  const token& peek() const { return i < toks.size() ? toks[i] : kZero; }
  // The token at the cursor; the cursor advances by one, also past the end.
  const token& next() {
    const token& t = peek();
    i++;
    return t;
  }
  size_t remaining() const { return i < toks.size() ? toks.size() - i : 0; }
  bool atEnd() const { return i >= toks.size(); }

  // Consumes the current token when it is an identifier equal to word ignoring ASCII case.
  // word is lower case.
  bool kw(std::string_view word);
  // True, without consuming, when the current token is that keyword.
  bool isKw(std::string_view word) const;
  // Consumes the current token when it is the punctuation mark p.
  bool punct(std::string_view p) {
    if (!isPunct(p)) return false;
    i++;
    return true;
  }
  bool isPunct(std::string_view p) const {
    const token& t = peek();
    if (t.kind != tPunct || t.s.size() != p.size() || t.s[0] != p[0]) return false;
    return p.size() == 1 || t.s[1] == p[1];  // marks are one or two bytes
  }
  // "sql: expected %s, got %q" (word upper-cased) when the keyword is not there.
  Error expectKw(std::string_view word);
  // "sql: expected %q, got %q" when the mark is not there.
  Error expectPunct(std::string_view p);
  // Consumes one token; an identifier gives its lower-case text.
  Result<std::string> ident();
  Error identInto(std::string& out);
  // Consumes one token; a string literal gives its value.
  Result<std::string> str();
  // Consumes one token; a number token gives its value.
  Result<double> number();
  // number() truncated toward zero to int64 (an integer text is taken exactly).
  Result<int64_t> intNumber();
  // intNumber() times the unit that may follow (ms, s, m, h, d; none: milliseconds).
  Result<int64_t> duration();

 private:
  static const token kZero;
};

// The whole text as tokens, or the first lexical error.
Result<lexer> lex(std::string_view src);

// Lower-cases ASCII letters of s into out (replacing out).
void lowerInto(std::string_view s, std::string& out);
bool equalFoldLower(std::string_view s, std::string_view lowerWord);

}  // namespace vorn::sql
