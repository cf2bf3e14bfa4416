// The data statement grammar: literals, INSERT with ON CONFLICT, UPDATE and DELETE (whose WHERE
// is reduced to the one row it names), and ATOMIC blocks.
#include <algorithm>
#include <utility>

#include "sql/parse/grammar.h"

namespace vorn::sql {

Error parseLitInto(lexer& l, Lit& out) {
  const token t = l.next();
  switch (t.kind) {
    case tNumber: {
      out.Kind = litNum;
      out.S.clear();
      int64_t i;
      if (parseIntText(t.s, i)) {
        out.I = i;
        out.F = double(i);
        out.IsInt = true;
        return Error();
      }
      ASSIGN_OR_RETURN(out.F, parseFloatText(t.s));
      out.I = 0;
      out.IsInt = false;
      return Error();
    }
    case tString:
      out.Kind = litStr;
      out.S.clear();
      t.appendValue(out.S);
      out.F = 0;
      out.I = 0;
      out.IsInt = false;
      return Error();
    case tIdent:
      if (EqualFold(t.s, "null")) {
        out = Lit{};
        return Error();
      }
      if (EqualFold(t.s, "true") || EqualFold(t.s, "false")) {
        out = Lit{};
        out.Kind = litNum;
        out.F = EqualFold(t.s, "true") ? 1 : 0;
        return Error();
      }
      break;
    default:
      break;
  }
  return Errorf("sql: bad literal {}", Quote(t.value()));
}

vorn::Result<Lit> parseLit(lexer& l) {
  Lit v;
  RETURN_IF_ERROR(parseLitInto(l, v));
  return v;
}

namespace {

// col = lit, ... into sets.
Error parseAssignments(lexer& l, std::vector<SetCol>& sets) {
  do {
    SetCol& sc = sets.emplace_back();
    RETURN_IF_ERROR(l.identInto(sc.Col));
    RETURN_IF_ERROR(l.expectPunct("="));
    RETURN_IF_ERROR(parseLitInto(l, sc.Val));
  } while (l.punct(","));
  return Error();
}

Error parseNameList(lexer& l, std::vector<std::string>& out) {
  do {
    RETURN_IF_ERROR(l.identInto(out.emplace_back()));
  } while (l.punct(","));
  return Error();
}

Error parseValues(lexer& l, Insert& s) {
  const size_t width = s.Cols.size();
  s.Rows.SetWidth(width);
  // A statement of its own owns the rest of the text (only ";" and comments may follow), so
  // reserve once for all rows: every row opens with "(" and takes at least 2 * width + 1 bytes
  // (the first bound counts parentheses inside strings too; the second bounds that). Inside
  // ATOMIC or PROFILE the rest holds other statements: counting it for each INSERT of a block
  // would cost time and memory quadratic in the block, so the rows grow as they come.
  if (l.depth <= 1) {
    const std::string_view rest = l.rest();
    const size_t opens = size_t(std::count(rest.begin(), rest.end(), '('));
    s.Rows.Reserve(std::min(opens, rest.size() / (2 * width + 1)) + 1);
  }
  std::vector<Lit>& cells = s.Rows.MutableCells();
  do {
    RETURN_IF_ERROR(l.expectPunct("("));
    const size_t rowStart = cells.size();
    do {
      RETURN_IF_ERROR(parseLitInto(l, cells.emplace_back()));
    } while (l.punct(","));
    RETURN_IF_ERROR(l.expectPunct(")"));
    const size_t got = cells.size() - rowStart;
    if (got != width) return Errorf("sql: {} values for {} columns", got, width);
  } while (l.punct(","));
  // Parentheses inside string literals inflate the estimate; give a large surplus back.
  if (cells.capacity() > 2 * cells.size() + 64) cells.shrink_to_fit();
  return Error();
}

// The predicates of a WHERE that neither the key/value, row-id, unique-key nor entity form of
// UPDATE and DELETE consume: writing them would otherwise be silently ignored.
bool hasUnconsumedWords(const Select& w) {
  return w.HasIn || w.Geo.has_value() || w.HasEpoch || w.HasIDAfter || w.HasFrom || w.HasTo ||
         w.Unsatisfiable;
}

}  // namespace

vorn::Result<Statement> parseInsert(lexer& l) {
  Insert s;
  RETURN_IF_ERROR(l.expectKw("into"));
  RETURN_IF_ERROR(l.identInto(s.Table));
  RETURN_IF_ERROR(l.expectPunct("("));
  RETURN_IF_ERROR(parseNameList(l, s.Cols));
  RETURN_IF_ERROR(l.expectPunct(")"));
  RETURN_IF_ERROR(l.expectKw("values"));
  RETURN_IF_ERROR(parseValues(l, s));
  if (l.kw("on")) {
    RETURN_IF_ERROR(l.expectKw("conflict"));
    OnConflict& oc = s.OnConflict.emplace();
    if (l.punct("(")) {
      RETURN_IF_ERROR(parseNameList(l, oc.Cols));
      RETURN_IF_ERROR(l.expectPunct(")"));
    }
    RETURN_IF_ERROR(l.expectKw("do"));
    if (l.kw("nothing")) {
      oc.DoNothing = true;
    } else if (l.kw("update")) {
      RETURN_IF_ERROR(l.expectKw("set"));
      RETURN_IF_ERROR(parseAssignments(l, oc.Sets));
    } else {
      return Error::New("sql: ON CONFLICT expects DO NOTHING or DO UPDATE SET ...");
    }
  }
  return s;
}

rowsWhere classifyRowsWhere(const Select& sel) {
  rowsWhere r;
  r.bad = sel.HasFrom || sel.HasTo;
  for (const ColFilter& f : sel.Filters) {
    if (f.Col == "v_rev" && f.Op == "=" && f.Val.Kind == litNum) {
      if (!r.hasCas && f.Val.IsInt) {
        r.casRev = f.Val.I;
        r.hasCas = true;
      } else {
        r.bad = true;
      }
    } else if (f.Op == "=" && f.Val.Kind == litStr && !r.hasKey) {
      r.keyCol = f.Col;
      r.keyVal = f.Val;
      r.hasKey = true;
    } else {
      r.bad = true;
    }
  }
  return r;
}

vorn::Result<Statement> parseUpdate(lexer& l) {
  static constexpr std::string_view kSupports =
      "sql: UPDATE supports WHERE vid = '...' or WHERE <unique-col> = '...' [AND v_rev = N]";
  Update s;
  RETURN_IF_ERROR(l.identInto(s.Table));
  RETURN_IF_ERROR(l.expectKw("set"));
  RETURN_IF_ERROR(parseAssignments(l, s.Sets));
  RETURN_IF_ERROR(l.expectKw("where"));
  Select w;
  RETURN_IF_ERROR(parseWhere(l, w));
  rowsWhere r = classifyRowsWhere(w);
  if (r.bad) return Error::New(std::string(kSupports));
  if (w.HasID) {
    if (r.hasKey) return Error::New("sql: UPDATE by vid and by column are mutually exclusive");
    s.ID = w.ID;
  } else if (!r.hasKey) {
    return Error::New("sql: UPDATE needs WHERE vid = '...' or WHERE <unique-col> = '...'");
  } else {
    s.ByKey = true;
    s.KeyCol = std::move(r.keyCol);
    s.KeyVal = std::move(r.keyVal);
  }
  // The row is named; anything else in the WHERE would be ignored, so it is refused.
  if (w.HasEnt || hasUnconsumedWords(w)) return Error::New(std::string(kSupports));
  s.CasRev = r.casRev;
  s.HasCas = r.hasCas;
  return s;
}

vorn::Result<Statement> parseDelete(lexer& l) {
  static constexpr std::string_view kSupports =
      "sql: DELETE supports WHERE entity = '...' (ts), WHERE vid = '...' or WHERE <unique-col> "
      "= '...' [AND v_rev = N] (rows)";
  Delete s;
  RETURN_IF_ERROR(l.expectKw("from"));
  RETURN_IF_ERROR(l.identInto(s.Table));
  RETURN_IF_ERROR(l.expectKw("where"));
  Select w;
  RETURN_IF_ERROR(parseWhere(l, w));
  // Key/value form: key = 'k' as the first comparison, without entity or vid; and nothing else.
  if (w.HasEq && w.EqCol == "key" && w.EqOp == "=" && w.EqVal.Kind == litStr && !w.HasEnt &&
      !w.HasID) {
    if (w.Filters.size() != 1 || hasUnconsumedWords(w)) return Error::New(std::string(kSupports));
    s.Entity = w.EqVal.S;
    s.KeyForm = true;
    return s;
  }
  rowsWhere r = classifyRowsWhere(w);
  if (r.bad) return Error::New(std::string(kSupports));
  if (w.HasID) {
    if (r.hasKey) return Error::New("sql: DELETE by vid and by column are mutually exclusive");
    if (w.HasEnt || hasUnconsumedWords(w)) return Error::New(std::string(kSupports));
    s.Entity = w.ID;
    s.IsID = true;
  } else if (r.hasKey) {
    if (w.HasEnt || hasUnconsumedWords(w)) return Error::New(std::string(kSupports));
    s.ByKey = true;
    s.KeyCol = std::move(r.keyCol);
    s.KeyVal = std::move(r.keyVal);
  } else if (w.HasEnt) {
    // A time-series delete takes the whole entity: a precondition or any other predicate
    // would be ignored, so it is refused.
    if (r.hasCas || hasUnconsumedWords(w)) return Error::New(std::string(kSupports));
    s.Entity = w.Entity;
    return s;
  } else {
    return Error::New("sql: DELETE needs a WHERE clause");
  }
  s.CasRev = r.casRev;
  s.HasCas = r.hasCas;
  return s;
}

vorn::Result<Statement> parseAtomic(lexer& l) {
  Atomic a;
  for (;;) {
    if (l.kw("end")) {
      RETURN_IF_ERROR(l.expectKw("atomic"));
      if (a.Stmts.empty()) return Error::New("sql: ATOMIC ... END ATOMIC is empty");
      return a;
    }
    ASSIGN_OR_RETURN(Statement st, parseStmt(l));
    if (auto* p = std::get_if<Insert>(&st)) {
      a.Stmts.emplace_back(std::move(*p));
    } else if (auto* p = std::get_if<Update>(&st)) {
      a.Stmts.emplace_back(std::move(*p));
    } else if (auto* p = std::get_if<Delete>(&st)) {
      a.Stmts.emplace_back(std::move(*p));
    } else {
      return Error::New("sql: ATOMIC holds only INSERT/UPDATE/DELETE on rows tables");
    }
    if (a.Stmts.size() > Atomic::kMaxStmts) {
      return Errorf("sql: ATOMIC holds at most {} statements", Atomic::kMaxStmts);
    }
    l.punct(";");
  }
}

}  // namespace vorn::sql
