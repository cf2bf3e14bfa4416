// The import job registry: each IMPORT registers a job that runs on a task of its own and
// reports progress and its end here; at most one import runs per database. Registration,
// progress (at most once a second) and the end are published as a JSON snapshot on
// "v_jobs.<db>". Finished jobs stay listed until the process ends.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "base/str_hash.h"
#include "bus/bus.h"

namespace vorn::jobs {

// Job states: a job starts running and leaves that state once.
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCanceled = "canceled";

// A copy of a job's fields. Its JSON form (ToJSON) is one compact object with the keys
// "job", "kind", "db", "table", "state", "rows", "read_bytes", "total_bytes" (left out when
// 0), "started_ms", "finished_ms" (left out when 0) and "error" (left out when empty).
struct Snapshot {
  std::string ID;
  std::string Kind;
  std::string DB;
  std::string Table;
  std::string State;
  int64_t Rows = 0;
  int64_t ReadBytes = 0;
  int64_t TotalBytes = 0;  // 0 when the input size is unknown
  int64_t StartedMs = 0;
  int64_t FinishedMs = 0;  // 0 while running
  std::string Error;       // the failure text of a failed job

  // FinishedMs - StartedMs once finished, else nowMs - StartedMs.
  int64_t ElapsedMs(int64_t nowMs) const;
};
void ToJSON(JSONWriter& w, const Snapshot& s);

// Unix milliseconds; the registry's clock (the system clock unless a test hands one in).
using Clock = std::function<int64_t()>;

class Registry;

class Job {
 public:
  const std::string& ID() const { return id_; }
  // The cancel flag; the importer polls it before each input block.
  bool Canceled() const { return canceled_.load(std::memory_order_relaxed); }
  // Records the input size; publishes nothing.
  void SetTotal(int64_t n);
  // Adds to the counters and publishes when a second has passed since the last publication.
  void Progress(int64_t rows, int64_t readBytes);
  // Ends the job: "canceled" when the cancel flag is set (whatever err is), else "failed"
  // with err's text, else "done". A job that already ended keeps its state. Frees the
  // database for the next import and publishes at once.
  void Finish(const ::vorn::Error& err);
  jobs::Snapshot Snapshot() const;

  // Made by Registry::Start only.
  Job(Registry* reg, std::string id, std::string kind, std::string db, std::string table,
      int64_t started);

 private:
  friend class Registry;
  jobs::Snapshot snapshotLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void publishLocked(bool forced) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Registry* const reg_;
  const std::string id_, kind_, db_, table_;
  const int64_t started_;
  std::atomic<bool> canceled_{false};
  mutable Mutex mu_;
  std::string_view state_ ABSL_GUARDED_BY(mu_) = kRunning;
  std::string err_ ABSL_GUARDED_BY(mu_);
  int64_t rows_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t readBytes_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t totalBytes_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t finished_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t lastPub_ ABSL_GUARDED_BY(mu_) = 0;
  bool published_ ABSL_GUARDED_BY(mu_) = false;
};

// Lock order: the registry's mutex, then a job's mutex, then the bus mutex. The registry
// outlives every use of its jobs.
class Registry {
 public:
  // bus may be null: nothing is published, everything else works.
  explicit Registry(bus::Bus* bus, Clock clock = nullptr);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a running job, or fails while db has one:
  // "jobs: an import is already running on "db" (imp-...) — cancel it or wait".
  Result<std::shared_ptr<Job>> Start(std::string_view kind, std::string_view db,
                                     std::string_view table);
  // The job, or null.
  std::shared_ptr<Job> Get(std::string_view id) const;
  // The jobs of db (of every database when db is empty), newest start first.
  std::vector<Snapshot> List(std::string_view db) const;
  // Sets a running job's cancel flag. "jobs: no job "id"", "jobs: "id" already done".
  Error Cancel(std::string_view id);

 private:
  friend class Job;
  int64_t now() const { return clock_(); }

  bus::Bus* const bus_;
  const Clock clock_;
  mutable Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<Job>, StringHash, StringEq> jobs_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::string, StringHash, StringEq> perDB_ ABSL_GUARDED_BY(mu_);
};

namespace detail {
inline constexpr int64_t publishEveryMs = 1000;
}  // namespace detail

}  // namespace vorn::jobs
