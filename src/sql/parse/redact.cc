// Masking of passwords in statement texts and in the errors they caused, for every place that
// keeps or publishes one (the session registry, log lines, bus payloads, error reports).
#include <cctype>
#include <vector>

#include "sql/parse/parse.h"

namespace vorn::sql {
namespace {

bool wordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool wordIs(std::string_view w, std::string_view lower) {
  if (w.size() != lower.size()) return false;
  for (size_t i = 0; i < w.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(w[i])) != lower[i]) return false;
  }
  return true;
}

// Only texts holding a literal and a user statement or the word PASSWORD can carry one.
bool mayHoldPassword(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return false;
  for (size_t i = 0; i + 4 <= text.size(); i++) {
    char c = char(text[i] | 0x20);
    if (c == 'u' && wordIs(text.substr(i, 4), "user")) return true;
    if (c == 'p' && i + 8 <= text.size() && wordIs(text.substr(i, 8), "password")) return true;
  }
  return false;
}

// Walks the tokens of a query text and reports every string literal that holds a password:
// in a CREATE USER or ALTER USER statement every literal (the only one the grammar has there
// is the password, and a misplaced one is most likely the password too), elsewhere a literal
// right after the word PASSWORD. fn gets the literal's byte range [begin, end) in text.
template <class Fn>
void eachSecret(std::string_view text, Fn fn) {
  enum class Lead { none, create, user };  // how far a statement has read "CREATE|ALTER USER"
  Lead lead = Lead::none;
  bool userStmt = false;
  int tokens = 0;  // tokens of the current statement
  bool afterPassword = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      i++;
      continue;
    }
    if (c == '\'') {
      // A literal runs to its closing quote (a doubled quote stands for one) or the end.
      size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == '\'') {
          if (j + 1 < text.size() && text[j + 1] == '\'') {
            j += 2;
            continue;
          }
          j++;
          break;
        }
        j++;
      }
      if (userStmt || afterPassword) fn(i, j);
      afterPassword = false;
      tokens++;
      i = j;
      continue;
    }
    if (wordByte(c)) {
      size_t j = i;
      while (j < text.size() && wordByte(text[j])) j++;
      std::string_view w = text.substr(i, j - i);
      afterPassword = wordIs(w, "password");
      if (tokens == 0 && (wordIs(w, "create") || wordIs(w, "alter"))) {
        lead = Lead::create;
      } else if (tokens == 1 && lead == Lead::create && wordIs(w, "user")) {
        lead = Lead::user;
        userStmt = true;
      }
      tokens++;
      i = j;
      continue;
    }
    afterPassword = false;
    if (c == ';') {
      lead = Lead::none;
      userStmt = false;
      tokens = 0;
    } else {
      tokens++;
    }
    i++;
  }
}

// The text of a literal token: without its quotes, a doubled quote as one.
std::string literalValue(std::string_view tok) {
  std::string v;
  size_t end = tok.size() >= 2 && tok.back() == '\'' ? tok.size() - 1 : tok.size();
  for (size_t i = 1; i < end; i++) {
    v.push_back(tok[i]);
    if (tok[i] == '\'' && i + 1 < end && tok[i + 1] == '\'') i++;
  }
  return v;
}

}  // namespace

std::string_view RedactStatementInto(std::string_view text, std::string& scratch) {
  if (!mayHoldPassword(text)) return text;
  scratch.clear();
  size_t at = 0;
  eachSecret(text, [&](size_t b, size_t e) {
    scratch.append(text.substr(at, b - at));
    scratch.append("'***'");
    at = e;
  });
  if (at == 0) return text;  // no literal held a password
  scratch.append(text.substr(at));
  return scratch;
}

std::string RedactStatement(std::string_view text) {
  std::string out;
  std::string_view masked = RedactStatementInto(text, out);
  if (masked.data() != out.data()) out.assign(masked);
  return out;
}

Error RedactError(std::string_view text, const Error& err) {
  if (err.ok() || !mayHoldPassword(text)) return err;
  std::vector<std::string> secrets;
  eachSecret(text, [&](size_t b, size_t e) { secrets.push_back(literalValue(text.substr(b, e - b))); });
  std::string msg = err.message();
  bool changed = false;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    // The parser names a token as its quoted text.
    std::string q = Quote(s);
    for (size_t p = msg.find(q); p != std::string::npos; p = msg.find(q, p + 5)) {
      msg.replace(p, q.size(), "\"***\"");
      changed = true;
    }
  }
  if (!changed) return err;
  // A new error, not a wrapping one: the cause would still carry the password.
  Error out = Error::New(std::move(msg));
  if (std::string_view state = err.SQLState(); !state.empty()) out = out.WithSQLState(std::string(state));
  return out;
}

}  // namespace vorn::sql
