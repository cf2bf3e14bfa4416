// The grammar routines of the dialect, shared by the parse_*.cc files: the statement dispatch,
// table definitions, data statements, SELECT and WHERE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "sql/parse/lexer.h"
#include "sql/parse/statements.h"

namespace vorn::sql {

// parse_stmt.cc: one statement from the cursor; leaves the cursor behind it.
vorn::Result<Statement> parseStmt(lexer& l);
vorn::Result<Statement> parseCreateUser(lexer& l);
vorn::Result<Statement> parseAlterUser(lexer& l);
vorn::Result<Statement> parseAlterDatabase(lexer& l);

// parse_table.cc
vorn::Result<Statement> parseCreate(lexer& l);
vorn::Result<Statement> parseCreateRows(lexer& l);
vorn::Result<Statement> parseCreateKv(lexer& l);
vorn::Result<Statement> parseCreateUniqueIndex(lexer& l);
vorn::Result<Statement> parseAlter(lexer& l);
vorn::Result<ColDef> parseColDef(lexer& l);
Error parseUniqueBody(lexer& l, std::vector<std::string>& cols, bool& ci);
std::string uniqueName(std::string_view table, const std::vector<std::string>& cols);
vorn::Result<int64_t> parseDurationMs(std::string_view s);

// parse_data.cc
Error parseLitInto(lexer& l, Lit& out);
vorn::Result<Lit> parseLit(lexer& l);
vorn::Result<Statement> parseInsert(lexer& l);
vorn::Result<Statement> parseUpdate(lexer& l);
vorn::Result<Statement> parseDelete(lexer& l);
vorn::Result<Statement> parseAtomic(lexer& l);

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
vorn::Result<Statement> parseSelect(lexer& l);
Error parseWhere(lexer& l, Select& sel);
Error parseInList(lexer& l, std::vector<Lit>& out);
vorn::Result<GeoFilter> parseGeoPredicate(lexer& l, std::string_view fn);

}  // namespace vorn::sql
