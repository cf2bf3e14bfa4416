// The top of the grammar: Parse, the leading-keyword dispatch of parseStmt, and the
// administration, migration, snapshot, transaction, LISTEN/NOTIFY, import and SHOW statements.
#include <utility>

#include "sql/parse/grammar.h"
#include "sql/parse/parse.h"

namespace vorn::sql {
namespace {

// Reads one identifier into a record field.
#define IDENT_INTO(field) RETURN_IF_ERROR(l.identInto(field))
// Reads one string literal into a record field. Like the macro above, it needs a lexer named l in
// scope and returns from the enclosing function on error, so it fits only functions that can
// return an Error.
#define STR_INTO(field) ASSIGN_OR_RETURN(field, l.str())

// An optional TRANSACTION then an optional WORK.
void txWords(lexer& l) {
  // Neither result matters, so BEGIN, BEGIN WORK and BEGIN TRANSACTION WORK give the same record.
  // In the order WORK TRANSACTION the second word stays unread and becomes trailing input.
  l.kw("transaction");
  l.kw("work");
}

vorn::Result<Statement> parseProfile(lexer& l) {
  // PROFILE PROFILE ... s answers s's own error or, when s parses, that PROFILE does not nest;
  // taking the repeated words here gives that answer without recursing once per word.
  bool repeated = false;
  while (l.kw("profile")) repeated = true;
  // Going through parseStmt counts one nesting level, however many PROFILE words were skipped. An
  // error in the inner statement returns here, before the nesting complaint.
  ASSIGN_OR_RETURN(Statement inner, parseStmt(l));
  if (repeated || std::holds_alternative<Profile>(inner)) {
    return Error::New("sql: PROFILE does not nest");
  }
  // Profile is itself one of the alternatives of Statement, so it cannot hold a Statement directly
  // and keeps it in a box.
  return Profile{Boxed<Statement>(std::move(inner))};
}

// The word after CREATE selects the parser. Whatever matches none of these stays unread and goes
// to parseCreate.
vorn::Result<Statement> parseCreateStmt(lexer& l) {
  if (l.kw("database")) {
    CreateDatabase s;
    IDENT_INTO(s.Name);
    return s;
  }
  if (l.kw("user")) return parseCreateUser(l);
  if (l.kw("rows")) return parseCreateRows(l);
  if (l.kw("kv")) return parseCreateKv(l);
  if (l.kw("unique")) return parseCreateUniqueIndex(l);
  return parseCreate(l);
}

vorn::Result<Statement> parseDropStmt(lexer& l) {
  if (l.kw("table")) {
    DropTable s;
    IDENT_INTO(s.Name);
    return s;
  }
  if (l.kw("database")) {
    DropDatabase s;
    IDENT_INTO(s.Name);
    return s;
  }
  if (l.kw("user")) {
    DropUser s;
    IDENT_INTO(s.Name);
    return s;
  }
  // The snapshot's name comes first and its table follows FROM.
  if (l.kw("snapshot")) {
    DropSnapshot s;
    IDENT_INTO(s.Name);
    RETURN_IF_ERROR(l.expectKw("from"));
    IDENT_INTO(s.Table);
    return s;
  }
  return Error::New("sql: expected TABLE, DATABASE, USER or SNAPSHOT after DROP");
}

vorn::Result<Statement> parseImport(lexer& l) {
  Import s;
  RETURN_IF_ERROR(l.expectKw("osm"));
  // HIGHWAYS is optional and only changes the kind of import.
  s.Kind = l.kw("highways") ? "osm_highways" : "osm";
  RETURN_IF_ERROR(l.expectKw("from"));
  STR_INTO(s.Src);
  RETURN_IF_ERROR(l.expectKw("into"));
  IDENT_INTO(s.Table);
  if (l.kw("with")) {
    RETURN_IF_ERROR(l.expectPunct("("));
    // The list needs at least one option, so WITH () fails on the missing ALL. Options may come in
    // any order, and repeating one just sets its flag again.
    do {
      RETURN_IF_ERROR(l.expectKw("all"));
      if (l.kw("nodes")) {
        s.AllNodes = true;
      } else if (l.kw("tags")) {
        s.AllTags = true;
      } else {
        return Error::New("sql: IMPORT options are ALL NODES and ALL TAGS");
      }
    } while (l.punct(","));
    RETURN_IF_ERROR(l.expectPunct(")"));
  }
  return s;
}

// Shared by the SHOW forms that must name a table. T needs a default constructor, a Table field
// and a conversion to Statement.
template <class T>
vorn::Result<Statement> fromTable(lexer& l) {
  T s;
  RETURN_IF_ERROR(l.expectKw("from"));
  IDENT_INTO(s.Table);
  return s;
}

vorn::Result<Statement> parseShow(lexer& l) {
  if (l.kw("imports")) return ShowImports{};
  if (l.kw("partitions")) return fromTable<ShowPartitions>(l);
  if (l.kw("tables")) {
    // With and without FROM the answer is a different record type, so the database name is never
    // an optional field. REVISIONS below works the same way.
    if (!l.kw("from")) return ShowTables{};
    ShowTablesFrom s;
    IDENT_INTO(s.DB);
    return s;
  }
  if (l.kw("databases")) return ShowDatabases{};
  if (l.kw("durability")) return ShowDurability{};
  if (l.kw("users")) return ShowUsers{};
  if (l.kw("revisions")) {
    if (!l.kw("from")) return ShowRevisions{};
    ShowRevisionsFrom s;
    IDENT_INTO(s.DB);
    return s;
  }
  if (l.kw("snapshots")) return fromTable<ShowSnapshots>(l);
  if (l.kw("sync")) return fromTable<ShowSync>(l);
  if (l.kw("columns")) return fromTable<ShowColumns>(l);
  if (l.kw("indexes")) return fromTable<ShowIndexes>(l);
  if (l.kw("logs")) {
    ShowLogs s;
    if (l.kw("limit")) {
      ASSIGN_OR_RETURN(s.Limit, l.intNumber());
    }
    return s;
  }
  if (l.kw("sessions")) return ShowSessions{};
  // peek leaves the token in place and lets the message name the word that did not fit.
  return Errorf(
      "sql: expected TABLES, DATABASES, USERS, COLUMNS, INDEXES, LOGS or SESSIONS after SHOW, "
      "got {}",
      Quote(l.peek().value()));
}

// The parts come in a fixed order, and only DOWN and NOTE may be left out. DOWN must precede NOTE;
// otherwise it stays unread and Parse reports it as trailing input.
vorn::Result<Statement> parseRecordRevision(lexer& l) {
  RecordRevision s;
  RETURN_IF_ERROR(l.expectKw("revision"));
  ASSIGN_OR_RETURN(s.Revision, l.intNumber());
  RETURN_IF_ERROR(l.expectKw("script"));
  STR_INTO(s.Script);
  RETURN_IF_ERROR(l.expectKw("hash"));
  STR_INTO(s.Hash);
  s.Down = l.kw("down");
  if (l.kw("note")) {
    STR_INTO(s.Note);
  }
  return s;
}

// The leading-keyword dispatch, in the dialect's order of tests.
vorn::Result<Statement> parseStmtAt(lexer& l) {
  // A matching kw consumes the keyword, so each parser called from here starts at the word after
  // it.
  if (l.kw("profile")) return parseProfile(l);
  if (l.kw("create")) return parseCreateStmt(l);
  if (l.kw("update")) return parseUpdate(l);
  if (l.kw("insert")) return parseInsert(l);
  if (l.kw("atomic")) return parseAtomic(l);
  if (l.kw("select")) return parseSelect(l);
  if (l.kw("delete")) return parseDelete(l);
  if (l.kw("vacuum")) {
    Vacuum s;
    IDENT_INTO(s.Table);
    return s;
  }
  if (l.kw("reindex")) {
    ReindexTable s;
    // TABLE is optional here and in TRUNCATE, so REINDEX t and REINDEX TABLE t give the same
    // record.
    l.kw("table");
    IDENT_INTO(s.Table);
    return s;
  }
  if (l.kw("truncate")) {
    Truncate s;
    l.kw("table");
    IDENT_INTO(s.Table);
    return s;
  }
  if (l.kw("alter")) {
    // USER and DATABASE are tried first; for other forms parseAlter sees the word after ALTER
    // unread.
    if (l.kw("user")) return parseAlterUser(l);
    if (l.kw("database")) return parseAlterDatabase(l);
    return parseAlter(l);
  }
  if (l.kw("drop")) return parseDropStmt(l);
  if (l.kw("checkpoint")) return Checkpoint{};
  if (l.kw("begin")) {
    // MIGRATION must be tested before the transaction words, because it selects a different
    // record.
    if (l.kw("migration")) return BeginMigration{};
    txWords(l);
    return BeginTx{};
  }
  if (l.kw("commit")) {
    if (l.kw("migration")) return CommitMigration{};
    txWords(l);
    return CommitTx{};
  }
  if (l.kw("rollback")) {
    txWords(l);
    return RollbackTx{};
  }
  if (l.kw("abort")) {
    if (l.kw("migration")) return AbortMigration{};
    // A plain ABORT gives the same record as ROLLBACK.
    return RollbackTx{};
  }
  if (l.kw("listen")) {
    Listen s;
    IDENT_INTO(s.Channel);
    return s;
  }
  if (l.kw("unlisten")) {
    Unlisten s;
    if (l.punct("*")) {
      s.All = true;
    } else {
      IDENT_INTO(s.Channel);
    }
    return s;
  }
  if (l.kw("notify")) {
    Notify s;
    IDENT_INTO(s.Channel);
    // The comma decides whether a payload follows; without it Payload keeps its default.
    if (l.punct(",")) {
      STR_INTO(s.Payload);
    }
    return s;
  }
  if (l.kw("deallocate")) {
    Deallocate s;
    // PREPARE is a noise word, unless it is the last word and so the statement's name.
    if (l.kw("prepare") && l.atEnd()) {
      s.Name = "prepare";
    } else if (l.kw("all")) {
      s.All = true;
    } else {
      // The first test has consumed PREPARE even when it failed on atEnd, so DEALLOCATE PREPARE p
      // reads p here, and DEALLOCATE PREPARE ALL reaches the branch above.
      IDENT_INTO(s.Name);
    }
    return s;
  }
  // DISCARD is recognized only to be refused with a hint and the SQLSTATE for an unsupported
  // feature, instead of the general message at the end.
  if (l.kw("discard")) {
    return Error::New(
               "sql: DISCARD is not supported — DEALLOCATE ALL closes the connection's prepared "
               "statements, UNLISTEN * ends its LISTENs")
        .WithSQLState("0A000");
  }
  if (l.kw("snapshot")) {
    SnapshotTable s;
    IDENT_INTO(s.Table);
    // AS and NOTE are both optional, but AS must come first.
    if (l.kw("as")) IDENT_INTO(s.Name);
    if (l.kw("note")) {
      STR_INTO(s.Note);
    }
    return s;
  }
  if (l.kw("restore")) {
    RestoreTable s;
    IDENT_INTO(s.Table);
    RETURN_IF_ERROR(l.expectKw("to"));
    IDENT_INTO(s.Name);
    return s;
  }
  if (l.kw("record")) return parseRecordRevision(l);
  if (l.kw("import")) return parseImport(l);
  if (l.kw("export")) {
    ExportTable s;
    RETURN_IF_ERROR(l.expectKw("table"));
    IDENT_INTO(s.Table);
    RETURN_IF_ERROR(l.expectKw("to"));
    STR_INTO(s.Path);
    return s;
  }
  if (l.kw("attach")) {
    AttachPartition s;
    RETURN_IF_ERROR(l.expectKw("partition"));
    IDENT_INTO(s.Table);
    RETURN_IF_ERROR(l.expectKw("as"));
    // Partition names are string literals, unlike table names. ATTACH puts the name after AS,
    // while DETACH has it directly after the table.
    STR_INTO(s.Name);
    RETURN_IF_ERROR(l.expectKw("from"));
    STR_INTO(s.Path);
    return s;
  }
  if (l.kw("detach")) {
    DetachPartition s;
    RETURN_IF_ERROR(l.expectKw("partition"));
    IDENT_INTO(s.Table);
    STR_INTO(s.Name);
    return s;
  }
  if (l.kw("cancel")) {
    CancelImport s;
    RETURN_IF_ERROR(l.expectKw("import"));
    STR_INTO(s.ID);
    return s;
  }
  if (l.kw("show")) return parseShow(l);
  // An empty text ends up here as well, since it matches no keyword.
  return Errorf("sql: unsupported statement starting at {}", Quote(l.peek().value()));
}

// Statements nest only through PROFILE and ATOMIC, and no valid statement nests more than two
// deep; the bound keeps a text of many PROFILE or ATOMIC words from exhausting the stack.
constexpr int kMaxNesting = 16;

}  // namespace

// The entry point for outer and nested statements alike, which lets it count depth in the lexer
// they share. The test comes before the increment, so calls at depth 0 to 15 proceed and one at
// depth 16 is refused.
vorn::Result<Statement> parseStmt(lexer& l) {
  if (l.depth >= kMaxNesting) return Error::New("sql: statement nests too deeply");
  l.depth++;
  // The result is held until the depth is lowered, on errors too. Returning it directly would
  // leave the count raised for the next statement at the same level.
  vorn::Result<Statement> s = parseStmtAt(l);
  l.depth--;
  return s;
}

// After the password there are two forms: ADMIN with its two rights, or an optional DATABASE
// followed by an optional OWNER. The ADMIN form returns early, so a DATABASE after it is trailing
// input.
vorn::Result<Statement> parseCreateUser(lexer& l) {
  CreateUser s;
  IDENT_INTO(s.Name);
  l.kw("with");
  RETURN_IF_ERROR(l.expectKw("password"));
  STR_INTO(s.Pass);
  if (l.kw("admin")) {
    s.Admin = true;
    // CREATEDB and DROPDB may come in either order, and the first other word ends the loop.
    for (;;) {
      if (l.kw("createdb")) {
        s.CreateDB = true;
      } else if (l.kw("dropdb")) {
        s.DropDB = true;
      } else {
        break;
      }
    }
    return s;
  }
  if (l.kw("database")) IDENT_INTO(s.DB);
  s.Owner = l.kw("owner");
  return s;
}

vorn::Result<Statement> parseAlterUser(lexer& l) {
  std::string name;
  IDENT_INTO(name);
  // One statement takes one flag: ALTER USER u ENABLE gives the name u and the flag enable,
  // spelled as in this list. The name is moved only when a flag matches, so the password form
  // below still has it.
  for (std::string_view flag :
       {"enable", "disable", "createdb", "nocreatedb", "dropdb", "nodropdb"}) {
    if (l.kw(flag)) return AlterUserFlag{std::move(name), std::string(flag)};
  }
  AlterUserPassword s;
  s.Name = std::move(name);
  l.kw("with");
  RETURN_IF_ERROR(l.expectKw("password"));
  STR_INTO(s.Pass);
  return s;
}

vorn::Result<Statement> parseAlterDatabase(lexer& l) {
  RETURN_IF_ERROR(l.expectKw("set"));
  RETURN_IF_ERROR(l.expectKw("durability"));
  // The boolean stands for relaxed durability, so STRICT stores false.
  if (l.kw("relaxed")) return AlterDatabase{true};
  if (l.kw("strict")) return AlterDatabase{false};
  return Error::New("sql: SET DURABILITY expects STRICT or RELAXED");
}

// Each call builds its own lexer, so parses share no state through it. Three answers compete: a
// lexical error anywhere wins, then the grammar's own error, then trailing input after a complete
// statement.
vorn::Result<Statement> Parse(std::string_view text) {
  lexer l(text);
  vorn::Result<Statement> s = parseStmt(l);
  if (s.has_value()) {
    // One closing semicolon is allowed; a second one counts as trailing input.
    l.punct(";");
    // The error is put in s instead of being returned, so that the lexical check below can still
    // replace it.
    if (!l.atEnd()) s = Errorf("sql: trailing input at {}", Quote(l.peek().value()));
  }
  // The first lexical error of the text is the answer, whatever the grammar made of the tokens
  // before it.
  if (Error err = l.finish(); !err.ok()) return err;
  return s;
}

#undef IDENT_INTO
#undef STR_INTO

}  // namespace vorn::sql
