// Internal to bulk: what each statement runs with, and the executors of the statements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>

#include "base/mutex.h"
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

struct importRun;

// The running import tasks of the node, so that shut-down can cancel them and wait. A task
// holds this object until it ends: the destructor waits for every task.
class importTasks {
 public:
  importTasks() = default;
  ~importTasks();
  importTasks(const importTasks&) = delete;
  importTasks& operator=(const importTasks&) = delete;
  // Starts run on a task of its own; false once stop has been called.
  bool start(std::unique_ptr<importRun> run, jobs::Registry* reg);
  // Cancels every running import and waits up to wait for the tasks to end.
  void stop(std::chrono::milliseconds wait);
  bool stopped();

 private:
  struct entry {
    std::shared_ptr<jobs::Job> job;
    jobs::Registry* reg;
  };
  Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<entry> running_ ABSL_GUARDED_BY(mu_);
};

vorn::Result<sql::Result> execImport(const Statements::env& env, importTasks& tasks, const sql::Import& st);
vorn::Result<sql::Result> execShowImports(const Statements::env& env);
vorn::Result<sql::Result> execCancelImport(const Statements::env& env, const sql::CancelImport& st);

}  // namespace vorn::bulk
