// Key/value SELECT: the refusals of what a key/value read cannot answer, the projection, and
// the plans by shape: the point read (WHERE key = '...'), the multi-point read (WHERE key IN
// (...)), the scan of every key in key order (streamed to the client, or collected with
// OFFSET and LIMIT applied as it goes) and count(*). Point reads look keys up through one
// read session of the store, scans and counts take them from one merge of the table's parts
// and memtables, with expiry decided against one clock reading per statement.
#include <fmt/format.h>

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "dbm/dbm.h"
#include "kv/ops.h"

namespace vorn::kv {
namespace {

using sql::Lit;
using sql::litStr;

// Keys between two cancellation polls (and memory checks) of a scan or a count.
constexpr size_t kPollKeys = 256;

// One result column: the key (ch null) or a value column.
struct projCol {
  const catalog::Channel* ch = nullptr;
};

// Looks keys up for one statement, or takes the keys a scan of the store's merge hands on:
// the newest value of every value column, hidden by the key's tombstone, and the key absent
// once its freshest value is older than the table's time to live at the statement's clock
// reading.
class keyReader {
 public:
  keyReader(dbm::DB& db, const catalog::Table& t) : db_(db), t_(t), now_(db.KvNow()) {
    chans_.reserve(t.Channels.size());
    for (const catalog::Channel& ch : t.Channels) chans_.push_back(ch.ID);
  }

  // Every column of the table, in catalog order: the channels a scan reads.
  std::span<const uint32_t> chans() const { return chans_; }

  // Whether the key is present; its values are then held for row().
  vorn::Result<bool> lookup(std::string_view key) {
    if (rs_ == nullptr) {
      rs_ = db_.Store().NewReadSession();
      vals_.resize(chans_.size());
      present_.reset(new bool[chans_.size()]());
    }
    const std::span<bool> present(present_.get(), chans_.size());
    RETURN_IF_ERROR(rs_->RowInto(t_.ID, key, chans_, vals_, present));
    return take(vals_, present);
  }

  // Whether a key with these values (one slot per channel of chans(), hidden ones not present)
  // is present; they are then held for row() until the next lookup or take.
  bool take(std::span<const engine::Sample> vals, std::span<const bool> present) {
    cur_ = vals;
    curPresent_ = present;
    bool any = false;
    int64_t fresh = 0;
    for (size_t i = 0; i < chans_.size(); ++i) {
      if (!present[i]) continue;
      fresh = any ? std::max(fresh, vals[i].TS) : vals[i].TS;
      any = true;
    }
    if (!any) return false;
    return t_.TTLMs <= 0 || now_ - fresh <= t_.TTLMs;
  }

  // The row of the key last found present, in projection order, written over out.
  void row(std::string_view key, std::span<const projCol> proj, Row& out) const {
    out.resize(proj.size());
    for (size_t i = 0; i < proj.size(); ++i) {
      Cell& c = out[i];
      if (proj[i].ch == nullptr) {
        if (auto* s = std::get_if<std::string>(&c)) {
          s->assign(key);
        } else {
          c = std::string(key);
        }
        continue;
      }
      const size_t at = slotOf(proj[i].ch->ID);
      if (at == chans_.size() || !curPresent_[at]) {
        c = std::monostate{};
      } else {
        sql::cellValInto(c, *proj[i].ch, cur_[at].Val);
      }
    }
  }

 private:
  // The slot of a channel of the table in chans_ (chans_.size() when it is not one).
  size_t slotOf(uint32_t id) const {
    return size_t(std::find(chans_.begin(), chans_.end(), id) - chans_.begin());
  }

  dbm::DB& db_;
  const catalog::Table& t_;
  const int64_t now_;
  std::vector<uint32_t> chans_;  // every column of the table, in catalog order
  std::unique_ptr<engine::ReadSession> rs_;  // made by the first lookup
  std::vector<engine::Sample> vals_;
  std::unique_ptr<bool[]> present_;
  std::span<const engine::Sample> cur_;  // the values row() reads
  std::span<const bool> curPresent_;
};

Error refuseShape(const catalog::Table& t, const sql::Select& sel) {
  static constexpr std::string_view kByKey = "sql: a kv table is read by key — WHERE key = '...' or a bare scan";
  if (!sel.OrderByColumn.empty()) return Error::New("sql: column ORDER BY requires a rows TEXT INDEX");
  if (sel.Distinct) return Error::New("sql: DISTINCT is supported on a timeseries entity only");
  if (sel.SampleBy > 0 || sel.Latest || sel.HasEnt || sel.HasFrom || sel.HasTo || sel.HasID) {
    return Error::New(std::string(kByKey));
  }
  if (sel.Geo.has_value() || sel.OrderByDist) {
    return Error::New("sql: kv tables are read by key — geo predicates work on timeseries and rows tables");
  }
  // A key/value read would pass these over and answer as if they were not written.
  if (sel.HasIDAfter || sel.HasEpoch) return Error::New(std::string(kByKey));
  if (sel.Ordered) {
    return Errorf("sql: a kv scan answers in key order — ORDER BY does not apply to {}", Quote(t.Name));
  }
  return {};
}

// The select list as result columns; *count is set for count(*).
Error project(const catalog::Table& t, const sql::Select& sel, std::vector<projCol>& proj,
              std::vector<sql::ResultCol>& cols, bool* count) {
  *count = false;
  if (sel.Star) {
    proj.push_back({});
    cols.push_back({"key", sql::OidText});
    for (const catalog::Channel& ch : t.Channels) {
      if (ch.Hidden) continue;
      proj.push_back({&ch});
      cols.push_back({ch.Name, colOID(ch)});
    }
    return {};
  }
  for (const sql::SelCol& c : sel.Cols) {
    if (!c.Agg.empty()) {
      if (!EqualFold(c.Agg, "count") || c.Name != "*") return Error::New("sql: kv tables have no aggregates");
      // The count answers the statement: another select item would be dropped.
      if (sel.Cols.size() != 1) return Error::New("sql: count(*) stands alone in a kv SELECT");
      *count = true;
      cols = {{"count", sql::OidInt8}};
      return {};
    }
    if (c.Name == "key") {
      proj.push_back({});
      cols.push_back({"key", sql::OidText});
      continue;
    }
    const catalog::Channel* ch = findCol(t, c.Name);
    if (ch == nullptr) return Errorf("sql: no column {} in {}", Quote(c.Name), Quote(t.Name));
    proj.push_back({ch});
    cols.push_back({ch->Name, colOID(*ch)});
  }
  return {};
}

// The key of a point read: WHERE key = '...' alone. Null for a scan (no comparison); any
// other comparison is refused. A literal that is not text names no key (the empty text).
vorn::Result<const Lit*> pointKey(const sql::Select& sel) {
  if (sel.Filters.empty()) return nullptr;
  if (sel.Filters.size() > 1) return Error::New(std::string(kKeyOnly));
  const sql::ColFilter& f = sel.Filters[0];
  if (f.Col != "key" || f.Op != "=") return Error::New(std::string(kKeyOnly));
  return &f.Val;
}

Result rowsResult(std::vector<sql::ResultCol> cols, std::vector<Row> rows) {
  Result res;
  res.Cols = std::move(cols);
  res.Rows = std::move(rows);
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

Result countResult(int64_t n) {
  Result res;
  res.Cols = {{"count", sql::OidInt8}};
  res.Rows.push_back(Row{Cell(n)});
  res.Tag = "SELECT 1";
  return res;
}

Error pollCancel(const sql::cancelFn& canceled) {
  if (canceled && canceled()) return sql::ErrCanceled;
  return {};
}

// Calls fn(key) for every present key of the table in key order, its values held by kr, until
// fn answers false; one merge of the table's parts and memtables, not a read per key. Polls
// canceled before keys 0, 256, 512, ... of those the merge finds, and before each poll calls
// check (its error ends the scan). *listed is the number of keys the merge found.
template <class Fn, class Check>
Error eachPresentKey(dbm::DB& db, const catalog::Table& t, keyReader& kr, const sql::cancelFn& canceled,
                     size_t* listed, Check&& check, Fn&& fn) {
  size_t n = 0;
  Error err = db.Store().AlignedKeys(
      t.ID, kr.chans(), [&](std::string_view key, std::span<const engine::Sample> vals, std::span<const bool> present) {
        if (n++ % kPollKeys == 0) {
          RETURN_IF_ERROR(check());
          RETURN_IF_ERROR(pollCancel(canceled));
        }
        if (!kr.take(vals, present)) return Error{};
        vorn::Result<bool> more = fn(key);
        if (!more.has_value()) return more.error();
        return *more ? Error{} : engine::ErrStopScan;
      });
  *listed = n;
  return err;
}

// The present keys of the table. With sel set (a collected scan) their rows go into rows,
// OFFSET skipped and LIMIT kept as the scan goes, and the held rows are checked against the
// query memory budget; otherwise they are only counted.
vorn::Result<int64_t> scanKeys(dbm::DB& db, const catalog::Table& t, const sql::Select* sel,
                               std::span<const projCol> proj, const execCtx& ctx, std::vector<Row>* rows,
                               size_t* listed) {
  keyReader kr(db, t);
  int64_t skip = sel != nullptr ? sel->Offset : 0;
  const int64_t limit = sel != nullptr ? sel->Limit : 0;
  int64_t present = 0;
  auto budget = [&]() -> Error {
    if (rows != nullptr && sql::overBudget(int64_t(rows->size()), int64_t(proj.size()))) return sql::ErrQueryMemory;
    return {};
  };
  RETURN_IF_ERROR(eachPresentKey(db, t, kr, ctx.canceled, listed, budget, [&](std::string_view key) -> vorn::Result<bool> {
    present++;
    if (rows == nullptr) return true;
    if (skip > 0) {
      skip--;
      return true;
    }
    kr.row(key, proj, rows->emplace_back());
    return limit <= 0 || int64_t(rows->size()) < limit;
  }));
  return present;
}

vorn::Result<Result> streamScan(dbm::DB& db, const catalog::Table& t, const sql::Select& sel,
                                std::span<const projCol> proj, std::vector<sql::ResultCol> cols, const execCtx& ctx,
                                prof::Span* sp) {
  sql::streamWriter& w = *ctx.sink;
  RETURN_IF_ERROR(w.begin(cols));
  w.page(sel.Offset, sel.Limit);
  keyReader kr(db, t);
  Row out;
  size_t listed = 0;
  RETURN_IF_ERROR(eachPresentKey(
      db, t, kr, ctx.canceled, &listed, [] { return Error{}; },
      [&](std::string_view key) -> vorn::Result<bool> {
        kr.row(key, proj, out);
        return w.row(out);
      }));
  prof::End(sp);
  prof::Add(sp, "keys", int64_t(listed));
  Result res;
  res.Cols = std::move(cols);
  res.Tag = fmt::format("SELECT {}", w.emitted());
  return res;
}

vorn::Result<Result> multiPoint(dbm::DB& db, const catalog::Table& t, const sql::Select& sel,
                                std::span<const projCol> proj, std::vector<sql::ResultCol> cols, prof::Span* parent) {
  if (sel.InCol != "key") return Error::New("sql: a kv table's IN filters the key — WHERE key IN ('...', ...)");
  // The list names the keys; another comparison beside it would be passed over.
  if (!sel.Filters.empty()) return Error::New(std::string(kKeyOnly));
  prof::Span* sp = prof::Child(parent, "multi-point-read");
  keyReader kr(db, t);
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(sel.In.size());
  std::vector<Row> rows;
  for (const Lit& l : sel.In) {
    if (l.Kind != litStr) return Error::New("sql: a kv key is a string — WHERE key IN ('...', ...)");
    if (!seen.insert(l.S).second) continue;
    ASSIGN_OR_RETURN(bool found, kr.lookup(l.S));
    if (found) kr.row(l.S, proj, rows.emplace_back());
  }
  prof::Add(sp, "keys", int64_t(seen.size()));
  prof::End(sp);
  return rowsResult(std::move(cols), std::move(rows));
}

vorn::Result<Result> pointRead(dbm::DB& db, const catalog::Table& t, const Lit& key, std::span<const projCol> proj,
                               std::vector<sql::ResultCol> cols, prof::Span* parent) {
  prof::Span* sp = prof::Child(parent, "point-read");
  std::vector<Row> rows;
  if (key.Kind == litStr) {
    keyReader kr(db, t);
    ASSIGN_OR_RETURN(bool found, kr.lookup(key.S));
    if (found) kr.row(key.S, proj, rows.emplace_back());
  }
  prof::End(sp);
  return rowsResult(std::move(cols), std::move(rows));
}

// count(*): every present key, or the one key of WHERE key = '...' (0 or 1).
vorn::Result<Result> count(dbm::DB& db, const catalog::Table& t, const sql::Select& sel, const execCtx& ctx) {
  if (sel.HasIn) return Error::New(std::string(kKeyOnly));
  ASSIGN_OR_RETURN(const Lit* key, pointKey(sel));
  if (key != nullptr) {
    if (key->Kind != litStr) return countResult(0);
    keyReader kr(db, t);
    ASSIGN_OR_RETURN(bool found, kr.lookup(key->S));
    return countResult(found ? 1 : 0);
  }
  size_t listed = 0;
  ASSIGN_OR_RETURN(int64_t n, scanKeys(db, t, nullptr, {}, ctx, nullptr, &listed));
  return countResult(n);
}

}  // namespace

vorn::Result<Result> kvSelect(dbm::DB& db, const catalog::Table& t, const sql::Select& sel, const execCtx& ctx) {
  RETURN_IF_ERROR(refuseShape(t, sel));
  std::vector<projCol> proj;
  std::vector<sql::ResultCol> cols;
  bool isCount = false;
  RETURN_IF_ERROR(project(t, sel, proj, cols, &isCount));
  if (ctx.shapeOnly) {
    Result res;
    res.Cols = std::move(cols);
    return res;
  }
  if (isCount) return count(db, t, sel, ctx);
  if (sel.HasIn) return multiPoint(db, t, sel, proj, std::move(cols), ctx.span);
  ASSIGN_OR_RETURN(const Lit* key, pointKey(sel));
  if (key != nullptr) return pointRead(db, t, *key, proj, std::move(cols), ctx.span);

  prof::Span* sp = prof::Child(ctx.span, "scan");
  if (ctx.sink != nullptr) return streamScan(db, t, sel, proj, std::move(cols), ctx, sp);
  std::vector<Row> rows;
  size_t listed = 0;
  if (auto n = scanKeys(db, t, &sel, proj, ctx, &rows, &listed); !n.has_value()) return n.error();
  prof::End(sp);
  prof::Add(sp, "keys", int64_t(listed));
  return rowsResult(std::move(cols), std::move(rows));
}

}  // namespace vorn::kv
