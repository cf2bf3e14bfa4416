// OpenStreetMap imports: IMPORT checks (or creates) its flexible rows table, registers a job
// and starts one task that reads the extract block by block and writes rows in batches of
// 8192 through the rows engine's INSERT; SHOW IMPORTS lists the database's jobs and CANCEL
// IMPORT asks a running one to stop. Shut-down cancels the running tasks and waits for them.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

#include "bulk/import_rows.h"
#include "bulk/import_source.h"
#include "bulk/statements.h"
#include "geo/geo.h"
#include "osmpbf/osmpbf.h"

namespace vorn::bulk {
namespace {

// The road attributes a highway row carries besides its highway tag.
const Error errShuttingDown = Error::Sentinel("sql: the node is shutting down");

// Keys copied from a way to each of its rows. Other keys are left out even if the statement asks
// for all tags, as highways() never reads AllTags.
constexpr std::string_view kRoadTags[] = {"name", "maxspeed", "oneway", "ref", "lanes", "surface"};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both the new table and the batches take their columns from here. The order matters: highways()
// writes way_id, seq and pos by the indexes 0, 1 and 2.
std::vector<std::string> baseColumns(std::string_view kind) {
  if (kind == "osm_highways") return {"way_id", "seq", "pos"};
  return {"osm_id", "pos"};
}

// Declares just the base columns and the hidden ones of a rows table; tag columns such as highway
// are not declared, which is why the table has to be flexible. Each base column is a 64-bit
// integer, marked Geo for pos and Int for the others.
Error createTarget(dbm::DB& db, std::string_view name, std::string_view kind) {
  std::vector<catalog::ChannelSpec> specs;
  for (const std::string& c : baseColumns(kind)) {
    catalog::ChannelSpec cs;
    cs.Name = c;
    cs.Kind = record::KindI64;
    cs.Geo = c == "pos";
    cs.Int = !cs.Geo;
    specs.push_back(std::move(cs));
  }
  for (const catalog::ChannelSpec& h : sql::RowsHiddenSpecs()) specs.push_back(h);
  catalog::TableSpec ts;
  ts.Rows = true;
  ts.Flexible = true;
  auto made = db.Cat().CreateTableSpec(name, ts, specs);
  return made.has_value() ? Error() : made.error();
}

}  // namespace

// State of one import, owned by its task thread. The shared db handle keeps the database object
// alive while the task runs, whereas engines is only borrowed and has to outlive the task.
struct importRun {
  std::shared_ptr<jobs::Job> job;
  std::shared_ptr<dbm::DB> db;
  const sql::EngineSet* engines;
  sql::Import st;
  guardedPaths guard;
  int64_t mark = 0;  // source bytes already reported

  bool canceled() const { return job->Canceled(); }

  // Writes the batch as one INSERT and reports its rows and the bytes read since the last
  // report.
  Error flush(importBatch& b, int64_t bytesRead) {
    // An empty batch reports nothing either, so mark stays where it was.
    if (b.rows() == 0) return {};
    // Looked up for each batch because the table can be dropped or replaced while the import runs.
    auto t = db->Cat().TableByName(st.Table);
    if (!t.has_value()) return Errorf("sql: no table {}", Quote(st.Table));
    if (!t->IsRows()) return Errorf("sql: {} exists and is not a flexible rows table", Quote(st.Table));
    sql::execCtx ctx;
    ctx.canceled = [j = job.get()] { return j->Canceled(); };
    auto res = engines->Of("rows").Insert(*db, *t, b.insert(), ctx);
    if (!res.has_value()) return res.error();
    // Called only after the INSERT succeeded, so failed rows are not counted. Bytes go out as a
    // difference: with mark at 1000 and 1500 read, 500 is reported and mark becomes 1500.
    job->Progress(int64_t(b.rows()), bytesRead - mark);
    mark = bytesRead;
    b.reset();
    return {};
  }

  vorn::Result<importSource> open() {
    ASSIGN_OR_RETURN(importSource src, openImportSource(st.Src, guard, [j = job.get()] { return j->Canceled(); }));
    // The total is set only when the source gives a size above zero.
    if (src.size > 0) job->SetTotal(src.size);
    return src;
  }

  // A cancel ends the loop without an error and drops the rows still in the batch; batches written
  // before stay in the table.
  Error nodes() {
    ASSIGN_OR_RETURN(importSource src, open());
    osmpbf::Reader r(*src.stream);
    importBatch batch(st.Table, baseColumns("osm"), st.AllTags);
    osmpbf::Block block;
    while (!canceled()) {
      ASSIGN_OR_RETURN(bool more, r.NextBlock(block));
      if (!more) return flush(batch, r.BytesRead());
      for (const osmpbf::Node& n : block.Nodes) {
        if (n.Tags.empty() && !st.AllNodes) continue;
        batch.addNode(n);
        // Checked per node, as one block can fill several batches: 20000 rows give two of 8192 and
        // leave 3616 for the next block. The second flush within a block reports 0 bytes.
        if (batch.rows() >= kImportBatchRows) RETURN_IF_ERROR(flush(batch, r.BytesRead()));
      }
    }
    return {};
  }

  // Ways hold only node IDs, so positions are cached by ID as nodes pass and looked up when ways
  // arrive. This needs a node to come before the ways that use it; a reference not found in the
  // cache gives no row.
  Error highways() {
    ASSIGN_OR_RETURN(importSource src, open());
    osmpbf::Reader r(*src.stream);
    ASSIGN_OR_RETURN(std::unique_ptr<cellCache> cache, cellCache::Make());
    importBatch batch(st.Table, baseColumns("osm_highways"), false);
    osmpbf::Block block;
    std::string text;
    while (!canceled()) {
      ASSIGN_OR_RETURN(bool more, r.NextBlockFull(block));
      if (!more) return flush(batch, r.BytesRead());
      for (const osmpbf::Node& n : block.Nodes) {
        // A node whose coordinates cannot be encoded is not cached, so ways lose that point but
        // the import goes on.
        auto cell = geo::Encode(n.Lat, n.Lon);
        if (cell.has_value()) RETURN_IF_ERROR(cache->put(n.ID, *cell));
      }
      // Blocks with nodes alone add no rows and cause no flush, so without this the job would show
      // no progress while they are read.
      if (!block.Nodes.empty() && block.Ways.empty()) {
        job->Progress(0, r.BytesRead() - mark);
        mark = r.BytesRead();
      }
      for (const osmpbf::Way& w : block.Ways) {
        std::string_view highway;
        for (const osmpbf::Tag& t : w.Tags) {
          if (t.Key == "highway") highway = t.Val;
        }
        if (highway.empty()) continue;
        // seq is the place in the way's reference list, so a skipped point leaves a gap: if the
        // second of three is unknown, the rows carry 0 and 2.
        for (size_t seq = 0; seq < w.Refs.size(); seq++) {
          int64_t cell = 0;
          bool found = false;
          RETURN_IF_ERROR(cache->get(w.Refs[seq], cell, found));
          if (!found) continue;
          // The row's ID is built from the cell and a text such as "w12-2" for the third point of
          // way 12, which keeps apart points of different ways in one cell.
          const size_t row = batch.addRow(spatialID(&cell, fmt::format("w{}-{}", w.ID, seq)));
          batch.setInt(row, 0, w.ID);
          batch.setInt(row, 1, int64_t(seq));
          text.clear();
          geo::AppendFormat(text, cell);
          batch.setText(row, 2, text);
          batch.setText(row, batch.col("highway"), highway);
          for (const osmpbf::Tag& t : w.Tags) {
            for (std::string_view road : kRoadTags) {
              if (t.Key == road && !t.Val.empty()) batch.setText(row, batch.col(road), t.Val);
            }
          }
          if (batch.rows() >= kImportBatchRows) RETURN_IF_ERROR(flush(batch, r.BytesRead()));
        }
      }
    }
    return {};
  }

  // Exceptions are turned into the job's error here, because one that left the thread function
  // would terminate the whole process.
  void run() {
    Error err;
    try {
      err = st.Kind == "osm_highways" ? highways() : nodes();
    } catch (const std::exception& e) {
      err = Errorf("import panicked: {}", e.what());
    }
    job->Finish(err);
  }
};

bool importTasks::start(std::unique_ptr<importRun> run, jobs::Registry* reg) {
  {
    // The check and the new entry share one lock, so a concurrent stop() either finds this job and
    // cancels it or has already made start() refuse.
    MutexLock l(mu_);
    if (stopping_) return false;
    running_.push_back({run->job, reg});
  }
  std::thread([this, r = std::move(run)]() mutable {
    r->run();
    // Kept past the reset below, since the entry is found by its job pointer.
    std::shared_ptr<jobs::Job> job = r->job;
    r.reset();  // the database handle goes before the task counts as ended
    MutexLock l(mu_);
    std::erase_if(running_, [&](const entry& e) { return e.job == job; });
    // Notified with mu_ held, so a waiting destructor cannot go on to destroy cv_ during the call.
    cv_.notify_all();
  }).detach();
  return true;
}

// Only a snapshot; start() tests the flag again under the lock.
bool importTasks::stopped() {
  MutexLock l(mu_);
  return stopping_;
}

// Waiting releases mu_, which the ending tasks need to remove their entries. When the time runs
// out it returns with tasks still running, and stopping_ stays set.
void importTasks::stop(std::chrono::milliseconds wait) {
  UniqueLock l(mu_);
  stopping_ = true;
  for (const entry& e : running_) (void)e.reg->Cancel(e.job->ID());
  cv_.wait_for(l.native(), wait, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_.empty(); });
}

// Waits without a limit, unlike stop(), because the detached threads still use this object's mutex
// and list.
importTasks::~importTasks() {
  UniqueLock l(mu_);
  stopping_ = true;
  for (const entry& e : running_) (void)e.reg->Cancel(e.job->ID());
  cv_.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_.empty(); });
}

vorn::Result<sql::Result> execImport(const Statements::env& env, importTasks& tasks, const sql::Import& st) {
  sql::Session& sess = env.sess;
  if (!sess.Admin && !sess.Owner) return Error::New("sql: IMPORT needs an admin or the database owner");
  if (sess.Jobs == nullptr) return Error::New("sql: imports are not available on this node");
  if (sess.Mig) return Error::New("sql: no IMPORT inside a migration — commit or abort first");
  // Refuses early, before a table is created; a shut-down that begins after this is caught by
  // start().
  if (tasks.stopped()) return errShuttingDown;
  // Of the file check's errors, just those whose message contains "data root" refuse the
  // statement, so this depends on that wording.
  if (isURLSource(st.Src)) {
    if (!sess.Admin) return Error::New("sql: IMPORT from a URL needs an administrator");
  } else if (Error err = checkSourceFile(env.guard, st.Src, "IMPORT"); !err.ok() && err.message().find("data root") != std::string::npos) {
    return err;  // a missing file fails the job, not the statement
  }
  // An existing target is reused if its kind fits. A table created here stays even if a later step
  // fails.
  if (auto t = env.db.Cat().TableByName(st.Table); t.has_value()) {
    if (!t->IsRows() || !t->Flexible) return Errorf("sql: {} exists and is not a flexible rows table", Quote(st.Table));
  } else {
    RETURN_IF_ERROR(createTarget(env.db, st.Table, st.Kind));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<jobs::Job> job, sess.Jobs->Start(st.Kind, env.db.Name(), st.Table));
  auto run = std::make_unique<importRun>();
  run->job = job;
  run->db = sess.DB;
  run->engines = sess.Engines;
  run->st = st;
  run->guard = env.guard;
  if (run->engines == nullptr || !tasks.start(std::move(run), sess.Jobs)) {
    // No task will run for this job, so it has to be finished here or it would stay unfinished in
    // the registry.
    job->Finish(errShuttingDown);
    return errShuttingDown;
  }
  sql::Result res;
  res.Cols = {{"job", sql::OidText}};
  // The answer holds the job's ID and does not wait for the import.
  res.Rows.push_back(sql::Row{sql::Cell(job->ID())});
  res.Tag = "IMPORT";
  return res;
}

vorn::Result<sql::Result> execShowImports(const Statements::env& env) {
  if (env.sess.Jobs == nullptr) return Error::New("sql: imports are not available on this node");
  sql::Result res;
  res.Cols = {{"job", sql::OidText},        {"kind", sql::OidText},       {"tbl", sql::OidText},
              {"state", sql::OidText},      {"rows", sql::OidInt8},       {"read_bytes", sql::OidInt8},
              {"total_bytes", sql::OidInt8}, {"elapsed_ms", sql::OidInt8}, {"error", sql::OidText}};
  const int64_t now = nowMs();
  for (jobs::Snapshot& s : env.sess.Jobs->List(env.db.Name())) {
    // Computed before the fields of s are moved into the cells, whose order has to match Cols.
    const int64_t elapsed = s.ElapsedMs(now);
    res.Rows.push_back(sql::Row{sql::Cell(std::move(s.ID)), sql::Cell(std::move(s.Kind)), sql::Cell(std::move(s.Table)),
                                sql::Cell(std::move(s.State)), sql::Cell(s.Rows), sql::Cell(s.ReadBytes),
                                sql::Cell(s.TotalBytes), sql::Cell(elapsed), sql::Cell(std::move(s.Error))});
  }
  res.Tag = "SHOW";
  return res;
}

vorn::Result<sql::Result> execCancelImport(const Statements::env& env, const sql::CancelImport& st) {
  sql::Session& sess = env.sess;
  if (!sess.Admin && !sess.Owner) return Error::New("sql: CANCEL IMPORT needs an admin or the database owner");
  if (sess.Jobs == nullptr) return Error::New("sql: imports are not available on this node");
  std::shared_ptr<jobs::Job> job = sess.Jobs->Get(st.ID);
  // A job of another database gets the same answer as an unknown ID.
  if (job == nullptr || job->Snapshot().DB != env.db.Name()) {
    return Errorf("sql: no import {} in this database", Quote(st.ID));
  }
  // Only requests the stop; the task notices when it next asks canceled(), for instance before the
  // next block.
  RETURN_IF_ERROR(sess.Jobs->Cancel(st.ID));
  return sql::Result{.Cols = {}, .Rows = {}, .Tag = "CANCEL IMPORT"};
}


}  // namespace vorn::bulk
