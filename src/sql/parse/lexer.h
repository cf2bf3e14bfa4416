// The dialect's lexer: tokens that are views into the statement text, made on demand by the
// token stream `lexer`, which carries the cursor operations every grammar routine uses.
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
vorn::Result<double> parseFloatText(std::string_view text);
// parseIntText: a base-10 signed integer that fits int64; false when it does not.
bool parseIntText(std::string_view text, int64_t& out);
// A float truncated toward zero to int64, saturating at the int64 limits (NaN gives 0).
int64_t truncToInt64(double f);
// a + b saturating at the int64 limits.
int64_t satAdd(int64_t a, int64_t b);

// The token stream of one Parse call. Tokens are made on demand, one at a time, straight from
// the text: the cursor holds the current token only and moves forward. A lexical error ends the
// stream (every later token is the zero token) and is kept in err(); since the first lexical
// error of the whole text is the answer of Parse whatever the grammar made of the tokens before
// it, Parse calls finish() to look for one in the rest of the text.
class lexer {
 public:
  explicit lexer(std::string_view src) : src_(src) { advance(); }

  // The token at the cursor (the zero token at the end); the cursor stays.
  const token& peek() const { return cur_; }
  // The token at the cursor; the cursor advances by one (at the end it stays on the zero token).
  token next() {
    token t = cur_;
    advance();
    return t;
  }
  bool atEnd() const { return cur_.kind == tEOF; }
  // The bytes of the text not yet made into tokens.
  std::string_view rest() const { return src_.substr(pos_); }
  // The first lexical error met so far.
  const Error& err() const { return err_; }
  // Lexes the rest of the text and returns the first lexical error of the whole text, if any.
  Error finish();

  // Consumes the current token when it is an identifier equal to word ignoring ASCII case.
  // word is lower case.
  bool kw(std::string_view word);
  // True, without consuming, when the current token is that keyword.
  bool isKw(std::string_view word) const;
  bool isPunct(std::string_view p) const {
    const token& t = cur_;
    if (t.kind != tPunct || t.s.size() != p.size() || t.s[0] != p[0]) return false;
    return p.size() == 1 || t.s[1] == p[1];  // marks are one or two bytes
  }
  // Consumes the current token when it is the punctuation mark p.
  bool punct(std::string_view p) {
    if (!isPunct(p)) return false;
    advance();
    return true;
  }
  // "sql: expected %s, got %q" (word upper-cased) when the keyword is not there.
  Error expectKw(std::string_view word);
  // "sql: expected %q, got %q" when the mark is not there.
  Error expectPunct(std::string_view p);
  // Consumes one token; an identifier gives its lower-case text.
  vorn::Result<std::string> ident();
  Error identInto(std::string& out);
  // Consumes one token; a string literal gives its value.
  vorn::Result<std::string> str();
  // Consumes one token; a number token gives its value.
  vorn::Result<double> number();
  // number() truncated toward zero to int64 (an integer text is taken exactly).
  vorn::Result<int64_t> intNumber();
  // intNumber() times the unit that may follow (ms, s, m, h, d; none: milliseconds).
  vorn::Result<int64_t> duration();

  // Statements being parsed inside one another (PROFILE, ATOMIC); bounds the recursion.
  int depth = 0;

 private:
  void advance();

  std::string_view src_;
  size_t pos_ = 0;  // where the next token's scan starts
  token cur_;
  Error err_;
};

// The whole text as a token list, or the first lexical error (no partial list).
vorn::Result<std::vector<token>> lex(std::string_view src);

// Lower-cases ASCII letters of s into out (replacing out).
void lowerInto(std::string_view s, std::string& out);

}  // namespace vorn::sql
