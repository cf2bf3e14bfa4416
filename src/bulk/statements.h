// Internal to bulk: what each statement runs with, and the executors of the statements.
#pragma once

#include "bulk/bulk.h"
#include "bulk/paths.h"
#include "dbm/dbm.h"
#include "jobs/jobs.h"

namespace vorn::bulk {

struct Statements::env {
  sql::Session& sess;
  dbm::DB& db;
  const guardedPaths& guard;
};

vorn::Result<sql::Result> execExportTable(const Statements::env& env, const sql::ExportTable& st);
vorn::Result<sql::Result> execAttachPartition(const Statements::env& env, const sql::AttachPartition& st);
vorn::Result<sql::Result> execDetachPartition(const Statements::env& env, const sql::DetachPartition& st);
vorn::Result<sql::Result> execShowPartitions(const Statements::env& env, const sql::ShowPartitions& st);

}  // namespace vorn::bulk
