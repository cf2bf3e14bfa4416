// Statement splitting and the small text rules of the query protocol.
#include "server/pg_query.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "sql/sql.h"

namespace vorn::server {

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isWordByte(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

bool commentsOnly(std::string_view s) {
  while (true) {
    size_t nl = s.find('\n');
    std::string_view line = TrimSpace(s.substr(0, nl));
    if (!line.empty() && !line.starts_with("--")) return false;
    if (nl == std::string_view::npos) return true;
    s.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> splitStatements(std::string_view q) {
  std::vector<std::string_view> out;
  // Every byte except a splitting semicolon joins the current piece, so a piece is always the
  // span q[start, i). One pass: whether the piece holds anything but blanks and comments so
  // far is kept as it is read, never found by scanning the piece again.
  size_t start = 0;
  bool inComment = false, inString = false, inAtomic = false, hasCode = false;
  auto endPiece = [&](size_t end) {
    std::string_view piece = TrimSpace(q.substr(start, end - start));
    if (hasCode) out.push_back(piece);
    hasCode = false;
  };
  size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (inComment) {
      if (c == '\n') inComment = false;
      i++;
      continue;
    }
    if (inString) {
      if (c == '\'') inString = false;
      i++;
      continue;
    }
    if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      inComment = true;
      i += 2;
      continue;
    }
    if (c == '\'') {
      inString = hasCode = true;
      i++;
      continue;
    }
    if (c == ';' && !inAtomic) {
      endPiece(i);
      start = ++i;
      continue;
    }
    if (isLetter(c) || c == '_') {
      size_t j = i;
      while (j < q.size() && isWordByte(q[j])) j++;
      std::string_view word = q.substr(i, j - i);
      if (!inAtomic) {
        if (EqualFold(word, "atomic") && !hasCode) inAtomic = true;
      } else if (EqualFold(word, "end")) {
        size_t k = j;
        while (k < q.size() && (q[k] == ' ' || q[k] == '\t' || q[k] == '\r' || q[k] == '\n')) k++;
        size_t m = k;
        while (m < q.size() && isWordByte(q[m])) m++;
        if (EqualFold(q.substr(k, m - k), "atomic")) inAtomic = false;
      }
      hasCode = true;
      i = j;
      continue;
    }
    if (!IsAsciiSpace(c)) hasCode = true;
    i++;
  }
  endPiece(q.size());
  return out;
}

bool hasPlaceholder(std::string_view q) {
  bool inComment = false, inString = false;
  for (size_t i = 0; i < q.size(); i++) {
    const char c = q[i];
    if (inComment) {
      inComment = c != '\n';
    } else if (inString) {
      inString = c != '\'';  // a doubled quote leaves and enters again
    } else if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      inComment = true;
      i++;
    } else if (c == '\'') {
      inString = true;
    } else if (c == '$' && i + 1 < q.size() && q[i + 1] >= '0' && q[i + 1] <= '9' &&
               (i == 0 || !(isWordByte(q[i - 1]) || q[i - 1] == '$'))) {
      return true;  // "$1", not the inside of a word such as a$1
    }
  }
  return false;
}

bool returnsRows(std::string_view q) {
  for (;;) {
    std::string_view before = q;
    q = TrimSpace(q);
    while (!q.empty() && q[0] == '(') q.remove_prefix(1);
    if (q.starts_with("--")) {
      size_t nl = q.find('\n');
      q = nl == std::string_view::npos ? std::string_view() : q.substr(nl + 1);
    }
    if (q.size() == before.size()) break;
  }
  size_t n = 0;
  while (n < q.size() && isLetter(q[n])) n++;
  std::string_view w = q.substr(0, n);
  for (std::string_view kw : {"SHOW", "TABLE", "SELECT", "VALUES", "EXPLAIN", "PROFILE"})
    if (EqualFold(w, kw)) return true;
  return false;
}

std::string truncQuery(std::string_view q) {
  std::string out;
  size_t i = 0;
  while (i < q.size() && out.size() <= 120) {
    while (i < q.size() && IsAsciiSpace(q[i])) i++;
    size_t j = i;
    while (j < q.size() && !IsAsciiSpace(q[j])) j++;
    if (j > i) {
      if (!out.empty()) out += ' ';
      // No more than the line holds is copied: past 120 bytes it is cut below.
      out.append(q.substr(i, std::min(j - i, 121 - std::min<size_t>(out.size(), 121))));
    }
    i = j;
  }
  if (out.size() > 120) {
    // Cut at a character boundary so that the log line stays valid UTF-8.
    size_t cut = 117;
    while (cut > 0 && (uint8_t(out[cut]) & 0xc0) == 0x80) cut--;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string logQuery(std::string_view q) {
  if (q.size() <= kQuotedHead) return truncQuery(sql::RedactStatement(q));
  // A password literal cut at the head's end runs to it, and so is masked whole.
  std::string out = truncQuery(sql::RedactStatement(q.substr(0, kQuotedHead)));
  if (!out.ends_with("...")) out += "...";
  return out;
}

std::string_view maskedHead::Of(std::string_view q) {
  q = q.substr(0, kQuotedHead);
  if (q != raw_) {
    raw_.assign(q);
    std::string_view m = sql::RedactStatementInto(raw_, scratch_);
    unmasked_ = m.data() == raw_.data();
    if (!unmasked_) masked_.assign(m);
  }
  return unmasked_ ? raw_ : masked_;
}

std::string_view errorSQLState(const Error& err) {
  std::string_view code = err.SQLState();
  if (!code.empty()) return code;
  // The codes clients map to their own exceptions (query_canceled, out_of_memory).
  if (err.Is(sql::ErrCanceled)) return "57014";
  if (err.Is(sql::ErrQueryMemory)) return "53200";
  return "XX000";
}

}  // namespace vorn::server
