// The batch runner. Every statement's table is checked before anything is locked; the
// tables are then locked in ascending id order (so two batches, or a batch and a single-table
// writer, never wait for each other in a cycle), every statement is staged into one staging
// record and one unique transaction, and only then is anything appended. On every way out the
// batch's revisions are released first, then the locks, the highest table id first; a batch
// that is written lets its locks go before it waits for the log's flush.
#include "rows/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "rows/staging.h"
#include "rows/write.h"

namespace vorn::rows {

namespace {

const Error errNoDB = Error::Sentinel("sql: a transaction needs a database");
const Error errRelaxed =
    Error::Sentinel("sql: ATOMIC / transactions require strict durability — this database is in relaxed mode");
const Error errBatchCAS = Error::Sentinel(
    "sql: an v_rev CAS precondition in the ATOMIC batch no longer holds — the batch was not applied");

struct batchTable {
  catalog::Table t;
  dbm::TableLock lock;
};

// The batch's tables in ascending id order; their locks go in reverse order of taking.
struct batchTables {
  std::vector<batchTable> list;
  batchTables() = default;
  batchTables(const batchTables&) = delete;
  batchTables& operator=(const batchTables&) = delete;
  ~batchTables() { unlock(); }
  void unlock() {
    for (auto it = list.rbegin(); it != list.rend(); ++it) it->lock.Release();
  }
  // The table of the id, which the batch holds.
  batchTable& of(uint32_t id) {
    auto it = std::lower_bound(list.begin(), list.end(), id,
                               [](const batchTable& b, uint32_t want) { return b.t.ID < want; });
    return *it;
  }
};

// One statement and the id of its table.
struct item {
  const sql::DataStatement* st;
  uint32_t tid;
};

// Finds every statement's table (unlocked) and collects the distinct tables by id.
vorn::Result<std::vector<item>> checkStatements(dbm::DB& db, std::span<const sql::DataStatement> stmts,
                                                batchTables& tables) {
  std::vector<item> items;
  items.reserve(stmts.size());
  for (const sql::DataStatement& st : stmts) {
    std::string_view name = stmtTableName(st);
    auto t = db.Cat().TableByName(name);
    if (!t.has_value()) return Errorf("sql: no table {}", Quote(name));
    if (!t->IsRows()) return Errorf("sql: ATOMIC operates on rows tables only ({} is not)", Quote(name));
    if (const auto* in = std::get_if<sql::Insert>(&st)) RETURN_IF_ERROR(sql::checkInsertCols(*in));
    items.push_back(item{&st, t->ID});
    auto have = std::find_if(tables.list.begin(), tables.list.end(),
                             [&](const batchTable& b) { return b.t.ID == t->ID; });
    if (have == tables.list.end()) tables.list.push_back(batchTable{std::move(*t), dbm::TableLock()});
  }
  std::sort(tables.list.begin(), tables.list.end(),
            [](const batchTable& a, const batchTable& b) { return a.t.ID < b.t.ID; });
  return items;
}

Error stageItem(dbm::DB& db, const item& it, const catalog::Table& t, dbm::UniqueTxn& u, rowsWrite& w) {
  vorn::Result<sql::Result> r = std::visit(
      [&](const auto& s) -> vorn::Result<sql::Result> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, sql::Insert>) {
          return prepareInsert(db, t, s, u, w, false, nullptr);
        } else if constexpr (std::is_same_v<T, sql::Update>) {
          return prepareUpdate(db, t, s, u, w, nullptr);
        } else {
          return prepareDelete(db, t, s, u, w, nullptr);
        }
      },
      *it.st);
  if (r.has_value()) return {};
  if (r.error().Is(errCASMiss)) return errBatchCAS;
  return r.error();
}

}  // namespace

std::string_view stmtTableName(const sql::DataStatement& st) {
  return std::visit([](const auto& s) -> std::string_view { return s.Table; }, st);
}

vorn::Result<sql::Result> runRowsBatch(dbm::DB* db, std::span<const sql::DataStatement> stmts, prof::Span* sp) {
  if (db == nullptr) return errNoDB;
  if (db->Store().Async()) return errRelaxed;
  // Declared first so that it goes last: the revisions and keys below are given back before
  // the locks.
  batchTables tables;
  ASSIGN_OR_RETURN(std::vector<item> items, checkStatements(*db, stmts, tables));

  for (batchTable& b : tables.list) {
    ASSIGN_OR_RETURN(b.lock, db->LockTableWrite(b.t));
  }
  // Taken before any Enroll, so that this is the outer hold and lasts until the batch is
  // durable (see publishWrite).
  dbm::FoldHold hold = db->HoldFoldBarrier();
  dbm::UniqueTxn u = db->BeginUniqueTxn();
  for (batchTable& b : tables.list) {
    b.t = refetchTable(*db, b.t);
    RETURN_IF_ERROR(u.Enroll(b.t));
  }

  rowsWrite w;
  for (const item& it : items) {
    RETURN_IF_ERROR(stageItem(*db, it, tables.of(it.tid).t, u, w));
  }

  prof::Span* ap = prof::Child(sp, "wal-append");
  const int64_t cap = MaxAtomicRecords.load(std::memory_order_relaxed);
  const int64_t n = int64_t(w.rds.size());
  if (cap > 0 && n > cap) {
    return Errorf("sql: ATOMIC/transaction batch too large: {} records exceeds the {} cap", n, cap);
  }
  RETURN_IF_ERROR(publishWrite(*db, u, w, ap, [](void* t) { static_cast<batchTables*>(t)->unlock(); }, &tables));
  for (const batchTable& b : tables.list) db->NoteData(b.t.Name, 1);
  sql::Result res;
  res.Tag = fmt::format("ATOMIC {}", n);
  return res;
}

}  // namespace vorn::rows
