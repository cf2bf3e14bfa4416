// The import job registry and the "v_jobs.<db>" payload: one compact JSON object per
// publication, keys in this order:
//   {"job":"imp-<32 hex>","kind":<s>,"db":<s>,"table":<s>,"state":"running"|"done"|"failed"|
//    "canceled","rows":<n>,"read_bytes":<n>,"total_bytes":<n> (if not 0),"started_ms":<n>,
//    "finished_ms":<n> (if not 0),"error":<s> (if not empty)}
#include "jobs/jobs.h"

#include <algorithm>

#include "base/clock.h"
#include "vid/vid.h"

namespace vorn::jobs {

// FinishedMs of 0 stands for a running job. With a start at 1000000 and an end at 1000500 the
// result is 500 whatever nowMs is.
int64_t Snapshot::ElapsedMs(int64_t nowMs) const {
  return FinishedMs > 0 ? FinishedMs - StartedMs : nowMs - StartedMs;
}

// Zero rows and read_bytes are still written, so readers find both counters from the first
// snapshot on.
void ToJSON(JSONWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("job");
  w.String(s.ID);
  w.Key("kind");
  w.String(s.Kind);
  w.Key("db");
  w.String(s.DB);
  w.Key("table");
  w.String(s.Table);
  w.Key("state");
  w.String(s.State);
  w.Key("rows");
  w.Int(s.Rows);
  w.Key("read_bytes");
  w.Int(s.ReadBytes);
  if (s.TotalBytes != 0) {
    w.Key("total_bytes");
    w.Int(s.TotalBytes);
  }
  w.Key("started_ms");
  w.Int(s.StartedMs);
  if (s.FinishedMs != 0) {
    w.Key("finished_ms");
    w.Int(s.FinishedMs);
  }
  if (!s.Error.empty()) {
    w.Key("error");
    w.String(s.Error);
  }
  w.EndObject();
}

// ---- Job ----

Job::Job(Registry* reg, std::string id, std::string kind, std::string db, std::string table,
         int64_t started)
    : reg_(reg),
      id_(std::move(id)),
      kind_(std::move(kind)),
      db_(std::move(db)),
      table_(std::move(table)),
      started_(started) {}

// All fields are copied under one hold of the mutex, so the counters, state and end time belong to
// the same moment.
jobs::Snapshot Job::snapshotLocked() const {
  jobs::Snapshot s;
  s.ID = id_;
  s.Kind = kind_;
  s.DB = db_;
  s.Table = table_;
  s.State = state_;
  s.Rows = rows_;
  s.ReadBytes = readBytes_;
  s.TotalBytes = totalBytes_;
  s.StartedMs = started_;
  s.FinishedMs = finished_;
  s.Error = err_;
  return s;
}

jobs::Snapshot Job::Snapshot() const {
  MutexLock lk(mu_);
  return snapshotLocked();
}

// Publishing under the job's mutex keeps a job's events in the order of its changes: a
// progress snapshot can never arrive after the final one.
void Job::publishLocked(bool forced) {
  // Without a bus the clock isn't read and the throttle fields stay as they are.
  if (reg_->bus_ == nullptr) return;
  int64_t now = reg_->now();
  // After a publication at 1001000 a report at 1001900 is held back and one at 1002000 goes out.
  // Nothing is lost, since the counters are running totals. If the clock steps back, now >=
  // lastPub_ fails and the report is published; otherwise the job would stay silent until the
  // clock caught up.
  if (!forced && published_ && now - lastPub_ < detail::publishEveryMs && now >= lastPub_) return;
  lastPub_ = now;
  published_ = true;
  JSONWriter w(0);
  ToJSON(w, snapshotLocked());
  if (!w.Err().ok()) return;
  reg_->bus_->Publish(bus::Jobs(db_), w.str());
}

void Job::SetTotal(int64_t n) {
  MutexLock lk(mu_);
  totalBytes_ = n;
}

void Job::Progress(int64_t rows, int64_t readBytes) {
  MutexLock lk(mu_);
  // Callers pass the increase since their last report, not totals.
  rows_ += rows;
  readBytes_ += readBytes;
  publishLocked(false);
}

void Job::Finish(const ::vorn::Error& err) {
  {
    MutexLock lk(mu_);
    if (state_ == kRunning) {
      // The flag is tested first because a canceled import often ends with a read error as well;
      // err_ then stays empty and the payload has no "error".
      if (canceled_.load()) {
        state_ = kCanceled;
      } else if (!err.ok()) {
        state_ = kFailed;
        err_ = err.message();
      } else {
        state_ = kDone;
      }
      finished_ = reg_->now();
    }
  }
  {
    // The job's mutex is released before this one is taken: Start and List lock the registry first
    // and a job second, and the reverse order here could deadlock with them.
    MutexLock lk(reg_->mu_);
    // The id is compared because a repeated Finish may come when the database already belongs to a
    // newer job, whose entry must stay.
    auto it = reg_->perDB_.find(db_);
    if (it != reg_->perDB_.end() && it->second == id_) reg_->perDB_.erase(it);
  }
  MutexLock lk(mu_);
  // The database is free by now, so the next job's first event can reach the bus before this final
  // one.
  publishLocked(true);
}

// ---- Registry ----

Registry::Registry(bus::Bus* bus, Clock clock)
    : bus_(bus), clock_(clock ? std::move(clock) : Clock(NowUnixMs)) {}

Result<std::shared_ptr<Job>> Registry::Start(std::string_view kind, std::string_view db,
                                             std::string_view table) {
  // One hold covers the check and both insertions, so two callers can't both find the database
  // free.
  MutexLock lk(mu_);
  if (auto it = perDB_.find(db); it != perDB_.end()) {
    return Errorf("jobs: an import is already running on {} ({}) — cancel it or wait", Quote(db),
                  it->second);
  }
  auto job = std::make_shared<Job>(this, "imp-" + vid::New(), std::string(kind), std::string(db),
                                   std::string(table), now());
  jobs_.emplace(job->ID(), job);
  perDB_.emplace(std::string(db), job->ID());
  {
    // The registry's mutex is still held, so no other thread can look the job up before its first
    // snapshot is out.
    MutexLock jl(job->mu_);
    job->publishLocked(true);
  }
  return job;
}

std::shared_ptr<Job> Registry::Get(std::string_view id) const {
  MutexLock lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<Snapshot> Registry::List(std::string_view db) const {
  std::vector<Snapshot> out;
  {
    MutexLock lk(mu_);
    for (const auto& [id, job] : jobs_) {
      // Snapshot locks the job inside the registry's lock, in the agreed order; db_ is const and
      // needs no lock.
      if (db.empty() || job->db_ == db) out.push_back(job->Snapshot());
    }
  }
  // Newest start first; ids are time-ordered, so they settle ties the same way.
  std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
    return a.StartedMs != b.StartedMs ? a.StartedMs > b.StartedMs : a.ID > b.ID;
  });
  return out;
}

Error Registry::Cancel(std::string_view id) {
  std::shared_ptr<Job> job = Get(id);
  if (!job) return Errorf("jobs: no job {}", Quote(id));
  MutexLock lk(job->mu_);
  // State and flag are handled under the mutex that Finish uses to pick the end state. A cancel
  // that succeeds is therefore seen by Finish, and the job stays "running" until then.
  if (job->state_ != kRunning) {
    return Errorf("jobs: {} already {}", Quote(id), job->state_);
  }
  job->canceled_.store(true);
  return Error();
}

}  // namespace vorn::jobs
