// The SELECT grammar and the WHERE language shared with UPDATE and DELETE: the select list,
// engine words (ts, vid, entity, v_epoch, geo predicates), column comparisons and IN lists,
// LATEST ON, SAMPLE BY with FILL, ORDER BY, LIMIT and OFFSET.
#include <limits>
#include <utility>

#include "sql/parse/grammar.h"

namespace vorn::sql {
namespace {

// These functions fill one Select record straight from the lexer, with no syntax tree between.
// parseSelect reads the clauses in a fixed order and passes WHERE to parseWhere, which picks a
// predicate parser by the first identifier of each AND term. Repeated predicates on ts, vid and
// entity are merged into the same fields, and a contradiction sets Unsatisfiable instead of
// failing the parse. The kw and punct calls consume a token only when it matches, so they serve
// both as tests and as steps forward.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

// Bounds of the ts window: every bound written narrows it.
void addLower(Select& s, int64_t v) {
  // The first bound is stored whatever its value, as From means nothing until HasFrom is set. With
  // ts >= 5 AND ts >= 3 the window keeps 5.
  if (!s.HasFrom || v > s.From) s.From = v;
  s.HasFrom = true;
}
void addUpper(Select& s, int64_t v) {
  // The smaller bound wins: ts <= 9 AND ts <= 7 leaves To at 7.
  if (!s.HasTo || v < s.To) s.To = v;
  s.HasTo = true;
}

// From and To are both inclusive, so strict comparisons move the bound by one. For ts >= 1000 AND
// ts < 2000 the window becomes 1000 to 1999. A reversed BETWEEN is not refused here; parseWhere
// notices it once all terms are read.
Error parseTsPredicate(lexer& l, Select& s) {
  if (l.kw("between")) {
    ASSIGN_OR_RETURN(int64_t lo, l.intNumber());
    RETURN_IF_ERROR(l.expectKw("and"));
    ASSIGN_OR_RETURN(int64_t hi, l.intNumber());
    addLower(s, lo);
    addUpper(s, hi);
    return Error();
  }
  const token op = l.next();
  if (op.kind != tPunct) return Errorf("sql: bad ts comparison {}", Quote(op.value()));
  ASSIGN_OR_RETURN(int64_t n, l.intNumber());
  if (op.s == "<") {
    addUpper(s, satAdd(n, -1));
  } else if (op.s == "<=") {
    addUpper(s, n);
  } else if (op.s == "=") {
    addLower(s, n);
    addUpper(s, n);
  } else if (op.s == ">") {
    addLower(s, satAdd(n, 1));
  } else if (op.s == ">=") {
    addLower(s, n);
  } else {
    return Errorf("sql: bad ts operator {}", Quote(op.s));
  }
  return Error();
}

// An equality sets ID and a > sets IDAfter, and both may appear in one WHERE. Two different
// equalities make the query unsatisfiable and keep the first id, while several > terms keep the
// greatest: vid > 'a' AND vid > 'c' leaves 'c'.
Error parseVidPredicate(lexer& l, Select& s) {
  const token op = l.next();
  if (op.kind != tPunct || (op.s != "=" && op.s != ">")) {
    return Error::New("sql: vid supports = (point read) and > (keyset page)");
  }
  const token v = l.next();
  if (v.kind != tString) return Error::New("sql: id expects a string literal");
  std::string id = v.value();
  if (op.s == "=") {
    // Both tests read HasID as it was before this term, so it must be set last.
    if (s.HasID && s.ID != id) s.Unsatisfiable = true;
    if (!s.HasID) s.ID = std::move(id);
    s.HasID = true;
  } else {
    if (!s.HasIDAfter || id > s.IDAfter) s.IDAfter = std::move(id);
    s.HasIDAfter = true;
  }
  return Error();
}

// Accepts equality only. Repeating the same entity changes nothing, while a different one marks
// the query unsatisfiable.
Error parseEntityPredicate(lexer& l, Select& s) {
  RETURN_IF_ERROR(l.expectPunct("="));
  const token v = l.next();
  if (v.kind != tString) return Error::New("sql: entity expects a string literal");
  std::string e = v.value();
  if (s.HasEnt && s.Entity != e) s.Unsatisfiable = true;
  if (!s.HasEnt) s.Entity = std::move(e);
  s.HasEnt = true;
  return Error();
}

// The kind is tested first, so a string literal whose text is = does not pass for an operator.
bool isComparison(const token& t) {
  if (t.kind != tPunct) return false;
  return t.s == "=" || t.s == "!=" || t.s == ">" || t.s == ">=" || t.s == "<" || t.s == "<=";
}

Error parseColumnPredicate(lexer& l, Select& s, std::string col) {
  if (l.kw("in")) {
    std::vector<Lit> list;
    // The list is parsed before the check for a second IN, so a malformed second list reports its
    // own error.
    RETURN_IF_ERROR(parseInList(l, list));
    if (s.HasIn) return Error::New("sql: only one IN predicate is supported");
    s.InCol = std::move(col);
    s.In = std::move(list);
    s.HasIn = true;
    return Error();
  }
  ColFilter f;
  if (l.kw("is")) {
    // IS NULL and IS NOT NULL are stored as operators of their own, and f.Val keeps its default.
    bool negated = l.kw("not");
    RETURN_IF_ERROR(l.expectKw("null"));
    f.Op = negated ? "notnull" : "isnull";
  } else {
    const token op = l.next();
    if (!isComparison(op)) {
      return Errorf(
          "sql: only entity, ts, id and column comparisons (=, !=, >, >=, <, <=, IN, IS [NOT] "
          "NULL) are supported (got {})",
          Quote(col));
    }
    f.Op = std::string(op.s);
    RETURN_IF_ERROR(parseLitInto(l, f.Val));
  }
  f.Col = std::move(col);
  // The first filter is also copied into the Eq fields, whatever its operator: a >= 1 AND b = 2
  // gives EqCol a with EqOp >=, and both terms go to Filters. The copy must come before the move
  // below empties f.
  if (s.Filters.empty()) {
    s.EqCol = f.Col;
    s.EqVal = f.Val;
    s.EqOp = f.Op;
    s.HasEq = true;
  }
  s.Filters.push_back(std::move(f));
  return Error();
}

Error parseSelectList(lexer& l, Select& s) {
  // A star ends the list at once, so SELECT *, a fails in parseSelect, where FROM is expected.
  if (l.punct("*")) {
    s.Star = true;
    return Error();
  }
  do {
    SelCol& c = s.Cols.emplace_back();
    RETURN_IF_ERROR(l.identInto(c.Name));
    if (l.punct("(")) {
      // Only the parenthesis shows that the name just read was a function. For count(DISTINCT
      // entity) the word count moves to Agg and Name is then filled with entity. DISTINCT here
      // sets the same flag as SELECT DISTINCT.
      c.Agg = std::move(c.Name);
      if (l.kw("distinct")) s.Distinct = true;
      if (l.punct("*")) {
        c.Name = "*";
      } else {
        RETURN_IF_ERROR(l.identInto(c.Name));
      }
      RETURN_IF_ERROR(l.expectPunct(")"));
    }
  } while (l.punct(","));
  return Error();
}

Error parseSampleBy(lexer& l, Select& s) {
  RETURN_IF_ERROR(l.expectKw("by"));
  ASSIGN_OR_RETURN(s.SampleBy, l.duration());
  if (s.SampleBy <= 0) return Error::New("sql: SAMPLE BY must be positive");
  if (l.kw("fill")) {
    RETURN_IF_ERROR(l.expectPunct("("));
    std::string mode;
    RETURN_IF_ERROR(l.identInto(mode));
    if (mode != "null" && mode != "prev" && mode != "linear") {
      return Error::New("sql: FILL expects PREV, NULL or LINEAR");
    }
    // The mode is stored only after it has been checked; without FILL the field keeps its default.
    s.Fill = std::move(mode);
    RETURN_IF_ERROR(l.expectPunct(")"));
  }
  return Error();
}

}  // namespace

// The caller has already consumed WHERE. Engine words are tested before columns, so a column
// sharing such a name cannot be filtered here.
Error parseWhere(lexer& l, Select& s) {
  std::string name;
  do {
    RETURN_IF_ERROR(l.identInto(name));
    if (name == "ts") {
      RETURN_IF_ERROR(parseTsPredicate(l, s));
    } else if (name == "vid") {
      RETURN_IF_ERROR(parseVidPredicate(l, s));
    } else if (name == "entity") {
      RETURN_IF_ERROR(parseEntityPredicate(l, s));
    } else if (name == "v_epoch") {
      RETURN_IF_ERROR(l.expectPunct("="));
      ASSIGN_OR_RETURN(s.Epoch, l.intNumber());
      s.HasEpoch = true;
    } else if (name == "geo_bbox" || name == "geo_dwithin") {
      if (s.Geo) return Error::New("sql: only one geo predicate is supported");
      ASSIGN_OR_RETURN(s.Geo, parseGeoPredicate(l, name));
    } else {
      RETURN_IF_ERROR(parseColumnPredicate(l, s, std::move(name)));
    }
  } while (l.kw("and"));
  // These checks compare fields set by different terms, which may come in any order, so they wait
  // for the end of the loop. For ts >= 10 AND ts < 10 the bounds are 10 and 9, hence
  // unsatisfiable; vid = 'b' AND vid > 'b' is too.
  if ((s.HasFrom && s.HasTo && s.From > s.To) || (s.HasID && s.HasIDAfter && s.ID <= s.IDAfter)) {
    s.Unsatisfiable = true;
  }
  return Error();
}

Error parseInList(lexer& l, std::vector<Lit>& out) {
  RETURN_IF_ERROR(l.expectPunct("("));
  // An empty list is valid and leaves out as it was.
  if (l.punct(")")) return Error();
  do {
    Lit& v = out.emplace_back();
    if (Error err = parseLitInto(l, v); !err.ok()) {
      return Wrapf(err, "sql: IN accepts a list of literals: {}", err.message());
    }
    // Checking after each literal stops an overlong list one element past the limit, instead of
    // reading it all.
    if (out.size() > Select::kMaxInList) {
      return Errorf("sql: IN list too long (max {})", Select::kMaxInList);
    }
  } while (l.punct(","));
  return l.expectPunct(")");
}

vorn::Result<GeoFilter> parseGeoPredicate(lexer& l, std::string_view fn) {
  GeoFilter g;
  RETURN_IF_ERROR(l.expectPunct("("));
  RETURN_IF_ERROR(l.identInto(g.Col));
  const bool dwithin = fn == "geo_dwithin";
  g.Op = dwithin ? "dwithin" : "bbox";
  double v[4] = {0, 0, 0, 0};
  // geo_dwithin takes latitude, longitude and meters, and geo_bbox takes two corners. So
  // geo_dwithin(loc, 52.52, 13.405, 500) gives Lat 52.52, Lon 13.405 and Meters 500.
  const int count = dwithin ? 3 : 4;
  for (int k = 0; k < count; k++) {
    RETURN_IF_ERROR(l.expectPunct(","));
    ASSIGN_OR_RETURN(v[k], l.number());
  }
  RETURN_IF_ERROR(l.expectPunct(")"));
  if (dwithin) {
    g.Lat = v[0];
    g.Lon = v[1];
    g.Meters = v[2];
    if (g.Lat < -90 || g.Lat > 90 || g.Lon < -180 || g.Lon > 180) {
      return Error::New("sql: GEO_DWITHIN center outside lat [-90,90] lon [-180,180]");
    }
    if (g.Meters <= 0) return Error::New("sql: GEO_DWITHIN radius must be positive meters");
    return g;
  }
  g.MinLat = v[0];
  g.MinLon = v[1];
  g.MaxLat = v[2];
  g.MaxLon = v[3];
  // Only the outer side of each corner is tested; the order check below then brings all four
  // values into range.
  if (g.MinLat < -90 || g.MaxLat > 90 || g.MinLon < -180 || g.MaxLon > 180) {
    return Error::New("sql: GEO_BBOX outside lat [-90,90] lon [-180,180]");
  }
  // A box across the 180th meridian, such as longitudes 170 to -170, is refused here. Equal
  // corners pass.
  if (g.MinLat > g.MaxLat || g.MinLon > g.MaxLon) {
    return Error::New("sql: GEO_BBOX wants minLat, minLon, maxLat, maxLon with min ≤ max");
  }
  return g;
}

// SELECT has already been consumed. A clause out of order is left unread, so in SELECT * FROM t
// LIMIT 5 WHERE a = 1 Parse reports trailing input at WHERE.
vorn::Result<Statement> parseSelect(lexer& l) {
  Select s;
  if (l.kw("distinct")) s.Distinct = true;
  RETURN_IF_ERROR(parseSelectList(l, s));
  RETURN_IF_ERROR(l.expectKw("from"));
  RETURN_IF_ERROR(l.identInto(s.Table));
  if (l.kw("where")) RETURN_IF_ERROR(parseWhere(l, s));
  if (l.kw("latest")) {
    RETURN_IF_ERROR(l.expectKw("on"));
    // Both names must be present but are dropped; the record notes only that LATEST ON was given.
    std::string ignored;
    RETURN_IF_ERROR(l.identInto(ignored));
    RETURN_IF_ERROR(l.expectKw("partition"));
    RETURN_IF_ERROR(l.expectKw("by"));
    RETURN_IF_ERROR(l.identInto(ignored));
    s.Latest = true;
  }
  if (l.kw("sample")) RETURN_IF_ERROR(parseSampleBy(l, s));
  if (l.kw("order")) {
    RETURN_IF_ERROR(l.expectKw("by"));
    std::string col;
    RETURN_IF_ERROR(l.identInto(col));
    // Ordering by ts sets neither OrderByDist nor OrderByColumn, so Ordered alone stands for it.
    if (col == "geo_distance") {
      s.OrderByDist = true;
    } else if (col != "ts") {
      s.OrderByColumn = std::move(col);
    }
    s.Ordered = true;
    if (l.kw("desc")) {
      s.Desc = true;
    } else {
      l.kw("asc");
    }
  }
  // LIMIT and OFFSET may come in either order; if one is repeated, the last value stays. Zero is
  // accepted.
  for (;;) {
    if (l.kw("limit")) {
      ASSIGN_OR_RETURN(int64_t n, l.intNumber());
      if (n < 0) return Error::New("sql: negative LIMIT");
      s.Limit = n;
    } else if (l.kw("offset")) {
      ASSIGN_OR_RETURN(int64_t n, l.intNumber());
      if (n < 0) return Error::New("sql: negative OFFSET");
      s.Offset = n;
    } else {
      break;
    }
  }
  return s;
}

}  // namespace vorn::sql
