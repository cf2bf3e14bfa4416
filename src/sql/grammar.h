// The grammar routines of the dialect, shared by the parse_*.cc files: the statement dispatch,
// table definitions, data statements, SELECT and WHERE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "sql/lexer.h"
#include "sql/statements.h"

namespace vorn::sql {

// parse_stmt.cc: one statement from the cursor; leaves the cursor behind it.
Result<Statement> parseStmt(lexer& l);
Result<Statement> parseCreateUser(lexer& l);
Result<Statement> parseAlterUser(lexer& l);
Result<Statement> parseAlterDatabase(lexer& l);

// parse_table.cc
Result<Statement> parseCreate(lexer& l);
Result<Statement> parseCreateRows(lexer& l);
Result<Statement> parseCreateKv(lexer& l);
Result<Statement> parseCreateUniqueIndex(lexer& l);
Result<Statement> parseAlter(lexer& l);
Result<ColDef> parseColDef(lexer& l);
Error parseUniqueBody(lexer& l, std::vector<std::string>& cols, bool& ci);
std::string uniqueName(std::string_view table, const std::vector<std::string>& cols);
Result<int64_t> parseDurationMs(std::string_view s);

// parse_data.cc
Error parseLitInto(lexer& l, Lit& out);
Result<Lit> parseLit(lexer& l);
Result<Statement> parseInsert(lexer& l);
Result<Statement> parseUpdate(lexer& l);
Result<Statement> parseDelete(lexer& l);
Result<Statement> parseAtomic(lexer& l);

// The reduction of a parsed WHERE used by UPDATE and DELETE.
struct rowsWhere {
  std::string keyCol;
  Lit keyVal;
  bool hasKey = false;
  int64_t casRev = 0;
  bool hasCas = false;
  bool bad = false;
};
rowsWhere classifyRowsWhere(const Select& sel);

// parse_select.cc
Result<Statement> parseSelect(lexer& l);
Error parseWhere(lexer& l, Select& sel);
Error parseInList(lexer& l, std::vector<Lit>& out);
Result<GeoFilter> parseGeoPredicate(lexer& l, std::string_view fn);

}  // namespace vorn::sql
