// The bulk-data statements of a node: table packages (EXPORT TABLE, ATTACH, DETACH and SHOW
// PARTITIONS) and OpenStreetMap imports run as background jobs (IMPORT, SHOW IMPORTS, CANCEL
// IMPORT). The node builds one Statements and serves it through its engine set.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/base.h"
#include "sql/sql.h"

namespace vorn::bulk {

class importTasks;

struct Options {
  // The node's configuration file: no client path may name it.
  std::string ConfigPath;
};

class Statements final : public sql::BulkStatements {
 public:
  explicit Statements(Options opts);
  ~Statements() override;
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  vorn::Result<sql::Result> Exec(sql::Session& sess, dbm::DB& db, const sql::Statement& st) const override;
  // Cancels every running import and waits up to wait for their tasks to end; later IMPORTs
  // are refused. The node calls it before the databases close.
  void Shutdown(std::chrono::milliseconds wait) const override;

  struct env;

 private:
  Options opts_;
  std::unique_ptr<importTasks> tasks_;
};

}  // namespace vorn::bulk
