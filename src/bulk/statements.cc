// The entry of the bulk-data statements: each statement to its executor, with the paths no
// client may name.
#include <filesystem>

#include "bulk/statements.h"

namespace vorn::bulk {

Statements::Statements(Options opts) : opts_(std::move(opts)), tasks_(std::make_unique<importTasks>()) {}
Statements::~Statements() = default;

// Once stop has run, importTasks::start returns false, so no import can begin after this call.
void Statements::Shutdown(std::chrono::milliseconds wait) const { tasks_->stop(wait); }

vorn::Result<sql::Result> Statements::Exec(sql::Session& sess, dbm::DB& db, const sql::Statement& st) const {
  // With no manager in the session the root comes from the database directory, two levels up:
  // "/d/dbs/main" gives "/d/dbs", then "/d".
  guardedPaths guard;
  // The database directory is <root>/dbs/<name>.
  guard.root = sess.Mgr != nullptr ? sess.Mgr->root()
                                   : std::filesystem::path(db.Dir()).parent_path().parent_path().string();
  guard.config = opts_.ConfigPath;
  // The env holds references, guard among them, so it is valid only until Exec returns; a task
  // that runs on must not keep it.
  env e{sess, db, guard};
  if (const auto* s = std::get_if<sql::ExportTable>(&st)) return execExportTable(e, *s);
  if (const auto* s = std::get_if<sql::AttachPartition>(&st)) return execAttachPartition(e, *s);
  if (const auto* s = std::get_if<sql::DetachPartition>(&st)) return execDetachPartition(e, *s);
  if (const auto* s = std::get_if<sql::ShowPartitions>(&st)) return execShowPartitions(e, *s);
  if (const auto* s = std::get_if<sql::Import>(&st)) return execImport(e, *tasks_, *s);
  if (std::holds_alternative<sql::ShowImports>(st)) return execShowImports(e);
  if (const auto* s = std::get_if<sql::CancelImport>(&st)) return execCancelImport(e, *s);
  // Reached when the statement holds none of the types tested above; the error names its type.
  return Errorf("sql: {} is not available on this node yet", sql::TypeName(st));
}

}  // namespace vorn::bulk
