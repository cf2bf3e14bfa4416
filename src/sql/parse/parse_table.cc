// The table definition grammar: CREATE TABLE (time series), CREATE ROWS TABLE, CREATE KV TABLE,
// column definitions, unique constraints, CREATE UNIQUE INDEX and every ALTER TABLE form.
#include <charconv>
#include <limits>
#include <utility>

#include "sql/parse/grammar.h"
#include "sql/parse/parse.h"

namespace vorn::sql {
namespace {

// Reads table definition tokens from a lexer and fills one record per statement, or returns the
// first error met. The entry points expect the leading words to be consumed already: parseCreate,
// parseCreateRows and parseAlter start at TABLE, parseCreateUniqueIndex at INDEX. Columns go
// through parseColDef, and the caller then applies the name and option rules of its own table
// kind. Unique column lists share parseUniqueBody, and uniqueName supplies a name where the
// grammar has no place for one. No state is kept between calls except the lexer's position, so the
// order in which words are tried decides how a statement is read.
constexpr int64_t kDayMs = 86400000;

// The checks CREATE TABLE makes on a time-series column name.
Error checkTsColumnName(const std::string& name) {
  if (name == "entity" || name == "ts") return Errorf("sql: {} is an implicit column", Quote(name));
  return CheckTsColumnPrefix(name);
}

// FILL NONE and STALENESS INFINITE leave the same values as writing no clause, so rows and kv
// tables accept those two spellings.
bool hasReadTimeMechanics(const ColDef& c) {
  return c.Fill == ColFill::Hold || c.StalenessMs != 0;
}

vorn::Result<int64_t> retentionDays(lexer& l) {
  ASSIGN_OR_RETURN(int64_t ms, l.duration());
  // Whole days only, the rest is cut off: 36h is 129600000 ms and gives 1, while 23h gives 0 and
  // is refused below. Callers can therefore use 0 to mean no retention.
  int64_t days = ms / kDayMs;
  if (days < 1) return Error::New("sql: retention must be at least 1d");
  return days;
}

// The flags keep what the storage kind alone loses: a bool shares F64 with float64, and a geo
// shares I64 with int64.
struct typeWord {
  std::string_view word;
  ColKind kind;
  bool isBool, isInt, isGeo;
};
// Words are compared exactly, so entries must be lower case. A new spelling of an existing type
// needs just a row here; a new type also belongs in the error text of parseColDef.
constexpr typeWord kTypeWords[] = {
    {"float64", ColKind::F64, false, false, false},
    {"f64", ColKind::F64, false, false, false},
    {"real", ColKind::F64, false, false, false},
    {"float8", ColKind::F64, false, false, false},
    {"double", ColKind::F64, false, false, false},
    {"int64", ColKind::I64, false, true, false},
    {"i64", ColKind::I64, false, true, false},
    {"int", ColKind::I64, false, true, false},
    {"int8", ColKind::I64, false, true, false},
    {"bigint", ColKind::I64, false, true, false},
    {"integer", ColKind::I64, false, true, false},
    {"string", ColKind::String, false, false, false},
    {"text", ColKind::String, false, false, false},
    {"symbol", ColKind::String, false, false, false},
    {"varchar", ColKind::String, false, false, false},
    {"bytes", ColKind::Bytes, false, false, false},
    {"bytea", ColKind::Bytes, false, false, false},
    {"blob", ColKind::Bytes, false, false, false},
    {"binary", ColKind::Bytes, false, false, false},
    {"bool", ColKind::F64, true, false, false},
    {"boolean", ColKind::F64, true, false, false},
    {"geo", ColKind::I64, false, false, true},
    {"point", ColKind::I64, false, false, true},
};

// "(" element, ... ")" where each element is read by fn.
template <class Fn>
Error parenList(lexer& l, Fn&& fn) {
  // The element is read before any comma is looked for, so fn runs at least once, and again after
  // a trailing comma. It is up to fn to refuse a ")" in that place.
  RETURN_IF_ERROR(l.expectPunct("("));
  do {
    RETURN_IF_ERROR(fn());
  } while (l.punct(","));
  return l.expectPunct(")");
}

}  // namespace

// Table "users" with columns org and email gives "users_org_email_key". CREATE ROWS TABLE and
// ALTER TABLE ADD UNIQUE both use this, so the same constraint gets the same name either way.
// Column order is part of the name.
std::string uniqueName(std::string_view table, const std::vector<std::string>& cols) {
  std::string name(table);
  for (const std::string& c : cols) {
    name += '_';
    name += c;
  }
  name += "_key";
  return name;
}

vorn::Result<ColDef> parseColDef(lexer& l) {
  ColDef c;
  RETURN_IF_ERROR(l.identInto(c.Name));
  std::string type;
  RETURN_IF_ERROR(l.identInto(type));
  bool known = false;
  for (const typeWord& w : kTypeWords) {
    if (w.word == type) {
      c.Kind = w.kind;
      c.Bool = w.isBool;
      c.Int = w.isInt;
      c.Geo = w.isGeo;
      known = true;
      break;
    }
  }
  if (!known) {
    return Errorf(
        "sql: unsupported type {} (the column types are float64, int64, string, bytes, bool, geo)",
        Quote(type));
  }
  // Options come in any order and may repeat, the later one winning. The loop ends at the first
  // word that is no option, which stays unread for the caller, usually a comma or closing
  // parenthesis.
  for (;;) {
    if (l.kw("fill")) {
      if (l.kw("hold")) {
        c.Fill = ColFill::Hold;
      } else if (l.kw("none")) {
        c.Fill = ColFill::None;
      } else {
        return Error::New("sql: FILL expects HOLD or NONE");
      }
    } else if (l.kw("staleness")) {
      if (l.kw("infinite")) {
        c.StalenessMs = 0;
      } else {
        ASSIGN_OR_RETURN(c.StalenessMs, l.duration());
      }
    } else if (l.kw("index")) {
      // The type has been read by now, so Kind is final and the check does not depend on where
      // INDEX stands among the options.
      if ((c.Kind != ColKind::String && c.Kind != ColKind::Bytes) || c.Geo) {
        return Error::New("sql: INDEX applies to text/bytes columns");
      }
      c.Indexed = true;
    } else if (l.kw("calculated")) {
      c.Calculated = true;
    } else {
      return c;
    }
  }
}

// Columns are appended to cols, so callers pass an empty vector. Whether the columns exist is not
// checked here, since ALTER TABLE and CREATE UNIQUE INDEX know just the table's name.
Error parseUniqueBody(lexer& l, std::vector<std::string>& cols, bool& ci) {
  RETURN_IF_ERROR(parenList(l, [&]() -> Error {
    ASSIGN_OR_RETURN(std::string c, l.ident());
    cols.push_back(std::move(c));
    return Error();
  }));
  ci = false;
  if (l.kw("case")) {
    RETURN_IF_ERROR(l.expectKw("insensitive"));
    ci = true;
  }
  return Error();
}

vorn::Result<Statement> parseCreate(lexer& l) {
  RETURN_IF_ERROR(l.expectKw("table"));
  CreateTable s;
  RETURN_IF_ERROR(l.identInto(s.Name));
  RETURN_IF_ERROR(parenList(l, [&]() -> Error {
    ASSIGN_OR_RETURN(ColDef c, parseColDef(l));
    RETURN_IF_ERROR(checkTsColumnName(c.Name));
    s.Cols.push_back(std::move(c));
    return Error();
  }));
  if (l.kw("with")) {
    RETURN_IF_ERROR(parenList(l, [&]() -> Error {
      if (l.kw("mutable")) {
        s.Mutable = true;
      } else if (l.kw("entity")) {
        RETURN_IF_ERROR(l.expectKw("uuid"));
        s.EntityUUID = true;
      } else if (l.kw("flexible")) {
        s.Flexible = true;
      } else if (l.kw("sync")) {
        s.Sync = true;
      } else if (l.kw("retention")) {
        // The equals sign is optional: RETENTION 7d and RETENTION = 7d read the same.
        l.punct("=");
        ASSIGN_OR_RETURN(s.RetentionDays, retentionDays(l));
      } else {
        return Errorf("sql: unknown table option {}", Quote(l.peek().value()));
      }
      return Error();
    }));
  }
  // Checked after the whole list because MUTABLE and RETENTION may come in either order. A written
  // retention is at least 1, so a value above 0 means the option was given.
  if (s.Mutable && s.RetentionDays > 0) {
    return Error::New("sql: retention applies to immutable tables only");
  }
  return s;
}

vorn::Result<Statement> parseCreateRows(lexer& l) {
  RETURN_IF_ERROR(l.expectKw("table"));
  CreateRowsTable s;
  RETURN_IF_ERROR(l.identInto(s.Name));
  RETURN_IF_ERROR(parenList(l, [&]() -> Error {
    // UNIQUE is tried before a column definition, so an element starting with that word is read as
    // a constraint. Constraints and columns may be mixed in any order.
    if (l.kw("unique")) {
      UniqueDef u;
      RETURN_IF_ERROR(parseUniqueBody(l, u.Columns, u.CI));
      // The name must be built before u is moved into the list.
      u.Name = uniqueName(s.Name, u.Columns);
      s.Uniques.push_back(std::move(u));
      return Error();
    }
    ASSIGN_OR_RETURN(ColDef c, parseColDef(l));
    // A reference into c, so the checks that use n have to stay ahead of the move into s.Cols.
    const std::string& n = c.Name;
    if (n == "vid" || n == "id" || n == "entity" || n == "ts" || n.starts_with("v_")) {
      return Errorf("sql: {} is reserved (rows tables carry an implicit engine-generated id)",
                    Quote(n));
    }
    if (n.starts_with("_")) {
      return Error::New(
          "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows "
          "table)");
    }
    if (hasReadTimeMechanics(c)) {
      return Error::New("sql: rows tables have no read-time mechanics (FILL/STALENESS)");
    }
    s.Cols.push_back(std::move(c));
    return Error();
  }));
  if (l.kw("with")) {
    RETURN_IF_ERROR(parenList(l, [&]() -> Error {
      if (!l.kw("flexible")) {
        return Errorf("sql: unknown table option {} (rows tables take FLEXIBLE)",
                      Quote(l.peek().value()));
      }
      s.Flexible = true;
      return Error();
    }));
  }
  return s;
}

vorn::Result<Statement> parseCreateKv(lexer& l) {
  RETURN_IF_ERROR(l.expectKw("table"));
  CreateKvTable s;
  RETURN_IF_ERROR(l.identInto(s.Name));
  RETURN_IF_ERROR(parenList(l, [&]() -> Error {
    ASSIGN_OR_RETURN(ColDef c, parseColDef(l));
    RETURN_IF_ERROR(CheckKvColumnName(c.Name));
    if (hasReadTimeMechanics(c)) {
      return Error::New("sql: kv tables have no read-time mechanics (FILL/STALENESS)");
    }
    s.Cols.push_back(std::move(c));
    return Error();
  }));
  if (l.kw("with")) {
    RETURN_IF_ERROR(parenList(l, [&]() -> Error {
      std::string opt;  // declared apart: g++ 12 warns of an uninitialised read otherwise
      ASSIGN_OR_RETURN(opt, l.ident());
      if (opt == "ttl") {
        RETURN_IF_ERROR(l.expectPunct("="));
        ASSIGN_OR_RETURN(std::string text, l.str());
        // The ttl is a quoted string, so it is parsed from text and not by the lexer's duration. A
        // ttl of '0s' stores 0, the same as leaving the option out.
        ASSIGN_OR_RETURN(s.TTLMs, parseDurationMs(text));
      } else if (opt == "flexible") {
        s.Flexible = true;
      } else {
        return Errorf("sql: kv tables take WITH (ttl='…', flexible), got {}", Quote(opt));
      }
      return Error();
    }));
  }
  return s;
}

// Takes one count and one unit letter: "90m" is 90 * 60000 = 5400000. "1h30m" is refused because
// the number stops at the h, and a lone "s" because it has no digits.
vorn::Result<int64_t> parseDurationMs(std::string_view s) {
  // Must come first: on an empty view size() - 1 would wrap around and back() would be undefined.
  if (s.empty()) return Error::New("sql: empty duration");
  std::string_view count = s.substr(0, s.size() - 1);
  const char unit = s.back();
  // An optional sign, then digits only.
  std::string_view digits = count;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars accepts a minus sign itself, so a second sign has to be refused here. Without that,
  // "+-5s" would pass with n = -5 and give a negative duration.
  bool ok = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
            digits[0] != '-' && digits[0] != '+';
  // Negative counts are refused, but "-0s" passes as 0.
  if (!ok || (neg && n != 0)) {
    return Errorf("sql: bad duration {} (use 30s, 5m, 1h, 7d)", Quote(s));
  }
  int64_t mul;
  switch (unit) {
    case 'd':
      mul = kDayMs;
      break;
    case 'h':
      mul = 3600000;
      break;
    case 'm':
      mul = 60000;
      break;
    case 's':
      mul = 1000;
      break;
    default:
      return Errorf("sql: bad duration unit in {} (use s, m, h, d)", Quote(s));
  }
  int64_t ms;
  // A product too large for int64 is clamped to the maximum, as with 200000000000d. A count that
  // does not fit int64 by itself has already failed above.
  if (__builtin_mul_overflow(n, mul, &ms)) ms = std::numeric_limits<int64_t>::max();
  return ms;
}

vorn::Result<Statement> parseCreateUniqueIndex(lexer& l) {
  RETURN_IF_ERROR(l.expectKw("index"));
  CreateUniqueIndex s;
  RETURN_IF_ERROR(l.identInto(s.Name));
  RETURN_IF_ERROR(l.expectKw("on"));
  RETURN_IF_ERROR(l.identInto(s.Table));
  RETURN_IF_ERROR(parseUniqueBody(l, s.Cols, s.CI));
  return s;
}

namespace {

vorn::Result<bool> onOff(lexer& l, std::string_view msg) {
  if (l.kw("on")) return true;
  if (l.kw("off")) return false;
  return Error::New(std::string(msg));
}

vorn::Result<Statement> parseAlterColumn(lexer& l, std::string table) {
  AlterSet s;
  s.Table = std::move(table);
  l.kw("column");
  RETURN_IF_ERROR(l.identInto(s.Col));
  bool any = false;
  // SET is repeated for every clause, as in SET FILL HOLD SET INDEX ON. A clause written twice
  // keeps its last value.
  while (l.kw("set")) {
    any = true;
    if (l.kw("fill")) {
      if (l.kw("hold")) {
        s.Fill = ColFill::Hold;
      } else if (l.kw("none")) {
        s.Fill = ColFill::None;
      } else {
        return Error::New("sql: SET FILL expects HOLD or NONE");
      }
    } else if (l.kw("staleness")) {
      if (l.kw("infinite")) {
        // A stored 0 asks for no staleness limit, which differs from the empty optional of a
        // clause not written.
        s.StalenessMs = 0;
      } else {
        ASSIGN_OR_RETURN(s.StalenessMs, l.duration());
      }
    } else if (l.kw("index")) {
      // Unlike in parseColDef, the column's type is not known here, so INDEX ON is not checked
      // against it.
      ASSIGN_OR_RETURN(s.Indexed, onOff(l, "sql: SET INDEX expects ON or OFF"));
    } else if (l.kw("calculated")) {
      ASSIGN_OR_RETURN(s.Calculated, onOff(l, "sql: SET CALCULATED expects ON or OFF"));
    } else {
      return Error::New("sql: SET expects FILL, STALENESS, INDEX or CALCULATED");
    }
  }
  if (!any) return Error::New("sql: ALTER COLUMN needs at least one SET clause");
  return s;
}

vorn::Result<Statement> parseAlterTableSet(lexer& l, std::string table) {
  if (l.kw("flexible")) return AlterFlexible{std::move(table), true};
  if (l.kw("strict")) return AlterFlexible{std::move(table), false};
  if (l.kw("sync")) {
    if (l.kw("off")) return AlterSync{std::move(table), false};
    // ON is optional and its result ignored: SET SYNC and SET SYNC ON mean the same.
    l.kw("on");
    return AlterSync{std::move(table), true};
  }
  if (l.kw("retention")) {
    // OFF is recorded as 0 days, a value no written duration can produce because retentionDays
    // refuses anything below 1.
    if (l.kw("off")) return AlterRetention{std::move(table), 0};
    ASSIGN_OR_RETURN(int64_t days, retentionDays(l));
    return AlterRetention{std::move(table), days};
  }
  return Error::New(
      "sql: ALTER TABLE ... SET expects FLEXIBLE, STRICT, SYNC [OFF] or RETENTION "
      "<duration>|OFF");
}

bool isImplicit(const std::string& n) { return n == "entity" || n == "ts"; }

}  // namespace

Error CheckTsColumnPrefix(std::string_view name) {
  // Despite the message, a plain leading v is allowed: "volt" passes, "v_seq" and "_x" do not.
  if (name.starts_with("v_") || name.starts_with("_")) {
    return Error::New("sql: the v prefix is the engine's (v_seq rides every synced timeseries table)");
  }
  return Error();
}

Error CheckKvColumnName(std::string_view n) {
  if (n == "key" || n == "entity" || n == "ts" || n.starts_with("v_") || n.starts_with("_")) {
    return Errorf("sql: {} is reserved (a kv table is addressed by an implicit key)", Quote(n));
  }
  return Error();
}

// The table name is moved into whichever branch matches. Each of those branches returns, so the
// emptied string is not read again.
vorn::Result<Statement> parseAlter(lexer& l) {
  RETURN_IF_ERROR(l.expectKw("table"));
  std::string table;
  RETURN_IF_ERROR(l.identInto(table));
  if (l.kw("add")) {
    if (l.kw("unique")) {
      AlterAddUnique s;
      s.Table = std::move(table);
      RETURN_IF_ERROR(parseUniqueBody(l, s.Cols, s.CI));
      // Uses s.Table because table was moved from above, and runs after parseUniqueBody has filled
      // the columns.
      s.Name = uniqueName(s.Table, s.Cols);
      return s;
    }
    l.kw("column");
    ASSIGN_OR_RETURN(ColDef c, parseColDef(l));
    // The reserved prefixes are the table's engine's to refuse, in its own words, once the
    // table's kind is known (ValidateAddColumn).
    if (isImplicit(c.Name)) return Errorf("sql: {} is an implicit column", Quote(c.Name));
    return AlterAdd{std::move(table), std::move(c)};
  }
  if (l.kw("alter")) return parseAlterColumn(l, std::move(table));
  if (l.kw("rename")) {
    AlterRename s;
    s.Table = std::move(table);
    l.kw("column");
    RETURN_IF_ERROR(l.identInto(s.From));
    RETURN_IF_ERROR(l.expectKw("to"));
    RETURN_IF_ERROR(l.identInto(s.To));
    // Both names are checked, so an implicit column can neither be renamed nor have its name taken
    // by another.
    if (isImplicit(s.From) || isImplicit(s.To)) {
      return Error::New("sql: entity and ts are implicit columns");
    }
    return s;
  }
  if (l.kw("drop")) {
    AlterDrop s;
    s.Table = std::move(table);
    l.kw("column");
    RETURN_IF_ERROR(l.identInto(s.Col));
    if (isImplicit(s.Col)) return Errorf("sql: {} is an implicit column", Quote(s.Col));
    return s;
  }
  if (l.kw("set")) return parseAlterTableSet(l, std::move(table));
  return Error::New(
      "sql: ALTER TABLE expects ADD, ALTER, RENAME, DROP or SET (type changes are not "
      "supported)");
}

}  // namespace vorn::sql
