// Key/value writes. SET (INSERT) types every row into one row delta per key before anything
// is written and appends them in one call under the table's shared lock, all stamped with
// one timestamp of the table's clock; UPDATE is a one-row SET of the key it names; DEL
// writes one tombstone.
#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "dbm/dbm.h"
#include "kv/ops.h"

namespace vorn::kv {
namespace {

using sql::Lit;
using sql::litNull;
using sql::litStr;

// The row deltas of the statements of one task, kept between statements so that their key
// strings and value lists keep their capacity.
struct deltaScratch {
  std::vector<record::RowDelta> rows;
  std::vector<catalog::Channel> cols;
  void trim() {
    constexpr size_t kKeepRows = 1 << 16;
    if (rows.capacity() > kKeepRows) std::vector<record::RowDelta>().swap(rows);
  }
};
thread_local deltaScratch scratch;

Result tagOnly(std::string tag) {
  Result r;
  r.Tag = std::move(tag);
  return r;
}

// Sets ch to v in d, replacing the value an earlier row of the statement gave it.
void setValue(record::RowDelta& d, uint32_t ch, record::Value v) {
  for (record::Channel& c : d.Channels) {
    if (c.ID == ch) {
      c.Val = std::move(v);
      return;
    }
  }
  d.Channels.push_back(record::Channel{ch, std::move(v)});
}

// Types the rows into out, one delta per distinct key in first-occurrence order. A key named
// by several rows gets one delta: a later row's non-NULL values replace an earlier row's, so
// the last row in statement order wins (rows of one statement share one timestamp, at which
// the store would not order them).
Error buildDeltas(const catalog::Table& t, const sql::Insert& in, int keyPos, std::span<const catalog::Channel> cols,
                  std::vector<record::RowDelta>& out) {
  const size_t n = in.Rows.size();
  out.resize(n);
  size_t used = 0;
  absl::flat_hash_map<std::string_view, size_t> seen;
  if (n > 1) seen.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    std::span<const Lit> row = in.Rows[r];
    const Lit& key = row[size_t(keyPos)];
    if (key.Kind != litStr) return Error::New("sql: the key must be a string");
    size_t at = used;
    bool merge = false;
    if (n > 1) {
      auto [it, fresh] = seen.try_emplace(key.S, used);
      at = it->second;
      merge = !fresh;
    }
    record::RowDelta& d = out[at];
    if (!merge) {
      d.Table = t.ID;
      d.Entity.assign(key.S);
      d.Tombstone = false;
      d.Channels.clear();
      used++;
    }
    for (size_t j = 0; j < row.size(); ++j) {
      if (int(j) == keyPos || row[j].Kind == litNull) continue;
      ASSIGN_OR_RETURN(record::Value v, sql::litValue(cols[j], row[j]));
      if (merge) {
        setValue(d, cols[j].ID, std::move(v));
      } else {
        d.Channels.push_back(record::Channel{cols[j].ID, std::move(v)});
      }
    }
  }
  out.resize(used);
  return {};
}

Error refuseCas(bool hasCas) {
  if (!hasCas) return {};
  return Error::New("sql: kv tables have no v_rev — a compare-and-set (AND v_rev = n) applies to rows tables");
}

}  // namespace

vorn::Result<Result> kvInsert(dbm::DB& db, const catalog::Table& t, const sql::Insert& in, prof::Span* sp) {
  // Every SET is an upsert of keys: a conflict clause or row ids would be silently dropped.
  if (in.OnConflict.has_value()) {
    return Error::New("sql: a kv SET is already an upsert — ON CONFLICT applies to rows tables");
  }
  if (!in.IDs.empty()) return Error::New("sql: kv tables have no row ids — a kv SET addresses keys");
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableShared(t));

  std::vector<catalog::Channel>& cols = scratch.cols;
  cols.assign(in.Cols.size(), catalog::Channel{});
  int keyPos = -1;
  for (size_t i = 0; i < in.Cols.size(); ++i) {
    const std::string& name = in.Cols[i];
    if (name == "key") {
      keyPos = int(i);
      continue;
    }
    if (const catalog::Channel* ch = findCol(t, name)) {
      cols[i] = *ch;
      continue;
    }
    ASSIGN_OR_RETURN(cols[i], sql::autoAddColumn(db.Cat(), t, name, in.Rows, i));
  }
  if (keyPos < 0) return Error::New("sql: a kv SET lists the key column and the value columns");

  std::vector<record::RowDelta>& deltas = scratch.rows;
  struct trimAtEnd {
    ~trimAtEnd() { scratch.trim(); }
  } trim;
  RETURN_IF_ERROR(buildDeltas(t, in, keyPos, cols, deltas));
  const int64_t ts = db.NextKvTS(t.ID);
  for (record::RowDelta& d : deltas) d.TS = ts;

  prof::Span* ap = prof::Child(sp, "wal-append");
  RETURN_IF_ERROR(db.Store().AppendBatch(deltas));
  prof::End(ap);
  prof::Add(ap, "rows", int64_t(deltas.size()));
  return tagOnly(fmt::format("SET {}", in.Rows.size()));
}

vorn::Result<Result> kvUpdate(dbm::DB& db, const catalog::Table& t, const sql::Update& up, prof::Span* sp) {
  for (const sql::SetCol& s : up.Sets) {
    if (s.Col == "key") return Error::New("sql: the key is immutable");
  }
  RETURN_IF_ERROR(refuseCas(up.HasCas));
  std::string_view key;
  if (up.ByKey && up.KeyCol == "key") {
    key = up.KeyVal.S;
  } else if (!up.ByKey && !up.ID.empty()) {
    key = up.ID;
  } else {
    return Errorf("sql: a kv UPDATE addresses a key — UPDATE {} SET ... WHERE key = '...'", up.Table);
  }
  sql::Insert in;
  in.Table = up.Table;
  in.Cols.reserve(up.Sets.size() + 1);
  in.Cols.emplace_back("key");
  in.Rows = sql::LitRows(up.Sets.size() + 1);
  std::span<Lit> row = in.Rows.AppendRow();
  row[0].Kind = litStr;
  row[0].S.assign(key);
  for (size_t i = 0; i < up.Sets.size(); ++i) {
    for (size_t j = 1; j < in.Cols.size(); ++j) {
      if (in.Cols[j] == up.Sets[i].Col) return Errorf("sql: column {} is set twice", Quote(up.Sets[i].Col));
    }
    in.Cols.push_back(up.Sets[i].Col);
    row[i + 1] = up.Sets[i].Val;
  }
  ASSIGN_OR_RETURN(Result res, kvInsert(db, t, in, sp));
  res.Tag = "SET 1";
  return res;
}

vorn::Result<Result> kvDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& del, prof::Span* sp) {
  if (del.Entity.empty()) {
    return Errorf("sql: a kv DELETE addresses a key — DELETE FROM {} WHERE key = '...'", del.Table);
  }
  RETURN_IF_ERROR(refuseCas(del.HasCas));
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableShared(t));
  prof::Span* ap = prof::Child(sp, "wal-append");
  record::RowDelta d;
  d.Table = t.ID;
  d.Entity = del.Entity;
  d.TS = db.NextKvTS(t.ID);
  d.Tombstone = true;
  RETURN_IF_ERROR(db.Store().Append(d));
  prof::End(ap);
  return tagOnly("DEL 1");
}

}  // namespace vorn::kv
