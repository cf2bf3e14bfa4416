// The unique-key staging of one write: enrolled tables, the keys a write claims and
// releases (seen by its later statements), the refusal of a key another row owns, and the
// commit that applies the staged keys to the indexes once the write is durable.
#include <absl/container/inlined_vector.h>

#include <thread>

#include "base/quote.h"

#include "dbm/dbm.h"
#include "dbm/side_index.h"

namespace vorn::dbm {

struct UniqueTxn::table {
  uint32_t id = 0;
  std::shared_ptr<detail::uniqIndex> idx;
  // Per constraint: key -> row id, empty = released (most tables have one constraint).
  absl::InlinedVector<uniqidx::KeyMap, 1> touched;
};

namespace {

// The key of constraint c in row's cells; false when the row lacks one of its columns.
bool keyOf(const detail::uniqCons& c, RowCells row, std::string& key) {
  key.clear();
  for (uint32_t ch : c.chans) {
    const record::Value* v = nullptr;
    for (const record::Channel& cell : row) {
      if (cell.ID == ch) v = &cell.Val;
    }
    if (v == nullptr) return false;
    uniqidx::AppendKeyPart(key, v->Str, c.ci);
  }
  return true;
}

}  // namespace

UniqueTxn DB::BeginUniqueTxn() { return UniqueTxn(this); }

UniqueTxn::UniqueTxn() = default;
UniqueTxn::UniqueTxn(DB* db) : db_(db) {}

UniqueTxn::UniqueTxn(UniqueTxn&& o) noexcept { *this = std::move(o); }

UniqueTxn& UniqueTxn::operator=(UniqueTxn&& o) noexcept {
  if (this != &o) {
    releaseAll();
    db_ = std::exchange(o.db_, nullptr);
    tables_ = std::move(o.tables_);
    o.tables_.clear();
    hold_ = std::move(o.hold_);
  }
  return *this;
}

UniqueTxn::~UniqueTxn() { releaseAll(); }

void UniqueTxn::releaseAll() {
  for (table& t : tables_) t.idx->pins.fetch_sub(1, std::memory_order_acq_rel);
  tables_.clear();
  hold_.Release();
}

UniqueTxn::table* UniqueTxn::find(uint32_t id) {
  for (table& t : tables_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const UniqueTxn::table* UniqueTxn::find(uint32_t id) const {
  for (const table& t : tables_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

Error UniqueTxn::Enroll(const catalog::Table& t) {
  if (db_ == nullptr || t.Uniques.empty() || find(t.ID) != nullptr) return {};
  std::shared_ptr<detail::uniqIndex> s;
  for (;;) {
    s = db_->uniqState(t, nullptr, nullptr);
    MutexLock l(s->mu);
    if (s->gone) continue;
    if (!s->broken.empty()) return Error::New("sql: " + s->broken);
    if (!s->seeded) return Errorf("sql: unique index unavailable for {}", Quote(t.Name));
    s->pins.fetch_add(1, std::memory_order_acq_rel);  // under mu: the sweeper checks pins under it
    break;
  }
  table& e = tables_.emplace_back();
  e.id = t.ID;
  e.touched.resize(s->cons.size());
  e.idx = std::move(s);
  if (!hold_.held() && !db_->foldBarrierOff_) hold_ = db_->HoldFoldBarrier();
  return {};
}

bool UniqueTxn::Enrolled(uint32_t id) const { return find(id) != nullptr; }

int UniqueTxn::NumConstraints(uint32_t id) const {
  const table* t = find(id);
  return t == nullptr ? 0 : int(t->idx->cons.size());
}

std::vector<std::string> UniqueTxn::ConstraintCols(uint32_t id, int ci) const {
  const table* t = find(id);
  if (t == nullptr || ci < 0 || size_t(ci) >= t->idx->cons.size()) return {};
  return t->idx->cons[size_t(ci)].cols;
}

int UniqueTxn::SingleColConstraint(uint32_t id, std::string_view col) const {
  const table* t = find(id);
  if (t == nullptr) return -1;
  for (size_t i = 0; i < t->idx->cons.size(); i++) {
    const auto& c = t->idx->cons[i];
    if (c.cols.size() == 1 && c.cols[0] == col) return int(i);
  }
  return -1;
}

// The owner of key as this write sees it: its own staging first (a released key is free),
// then the committed index.
Result<std::optional<std::string>> UniqueTxn::lookup(table& t, size_t ci, std::string_view key) {
  const uniqidx::KeyMap& staged = t.touched[ci];
  if (auto it = staged.find(key); it != staged.end()) {
    if (it->second.empty()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  return db_->resolveCommitted(*t.idx, ci, key);
}

Error UniqueTxn::StageInsert(uint32_t id, std::string_view entity, RowCells row) {
  table* t = find(id);
  if (t == nullptr) return {};
  const auto& cons = t->idx->cons;
  keys_.resize(cons.size());
  has_.assign(cons.size(), 0);
  oldHas_.assign(cons.size(), 0);
  for (size_t i = 0; i < cons.size(); i++) has_[i] = keyOf(cons[i], row, keys_[i]);
  return stageClaims(*t, entity);
}

// Checks every new key of keys_/has_ before staging any (a refusal stages nothing), then
// releases the old keys of oldKeys_/oldHas_ and claims the new ones; a constraint whose old
// and new keys are equal is left alone.
Error UniqueTxn::stageClaims(table& t, std::string_view entity) {
  const auto& cons = t.idx->cons;
  auto alone = [&](size_t i) { return has_[i] && oldHas_[i] && oldKeys_[i] == keys_[i]; };
  for (size_t i = 0; i < cons.size(); i++) {
    if (!has_[i] || alone(i)) continue;
    ASSIGN_OR_RETURN(std::optional<std::string> owner, lookup(t, i, keys_[i]));
    if (owner.has_value() && *owner != entity) return UniqueViolation(cons[i].name);
  }
  for (size_t i = 0; i < cons.size(); i++) {
    if (alone(i)) continue;
    if (oldHas_[i]) t.touched[i].insert_or_assign(oldKeys_[i], std::string());
    if (has_[i]) t.touched[i].insert_or_assign(keys_[i], std::string(entity));
  }
  return {};
}

Error UniqueTxn::StageUpdate(uint32_t id, std::string_view entity, RowCells oldRow, RowCells newRow) {
  table* t = find(id);
  if (t == nullptr) return {};
  const auto& cons = t->idx->cons;
  keys_.resize(cons.size());
  oldKeys_.resize(cons.size());
  has_.assign(cons.size(), 0);
  oldHas_.assign(cons.size(), 0);
  for (size_t i = 0; i < cons.size(); i++) {
    has_[i] = keyOf(cons[i], newRow, keys_[i]);
    oldHas_[i] = keyOf(cons[i], oldRow, oldKeys_[i]);
  }
  return stageClaims(*t, entity);
}

Error UniqueTxn::StageDeleteKeys(uint32_t id, std::string_view entity, RowCells row) {
  table* t = find(id);
  if (t == nullptr) return {};
  const auto& cons = t->idx->cons;
  std::string key;
  for (size_t i = 0; i < cons.size(); i++) {
    for (auto& [k, owner] : t->touched[i]) {
      if (owner == entity) owner.clear();
    }
    if (row.empty() || !keyOf(cons[i], row, key)) continue;
    ASSIGN_OR_RETURN(std::optional<std::string> owner, lookup(*t, i, key));
    if (owner.has_value() && *owner == entity) t->touched[i].insert_or_assign(key, std::string());
  }
  return {};
}

Result<std::optional<std::string>> UniqueTxn::ResolveKey(uint32_t id, int ci, std::span<const record::Value> values) {
  table* t = find(id);
  if (t == nullptr || ci < 0 || size_t(ci) >= t->idx->cons.size()) return std::optional<std::string>();
  std::string key;
  for (const record::Value& v : values) uniqidx::AppendKeyPart(key, v.Str, t->idx->cons[size_t(ci)].ci);
  return lookup(*t, size_t(ci), key);
}

void UniqueTxn::Commit(int64_t rev) {
  const int64_t flushBytes = UniqueFlushBytes();
  const int maxRuns = UniqueMaxRuns();
  for (table& t : tables_) {
    detail::uniqIndex& s = *t.idx;
    MutexLock l(s.mu);
    s.touch();
    for (size_t i = 0; i < s.cons.size(); i++) {
      if (t.touched[i].empty()) continue;
      const std::shared_ptr<uniqidx::Index>& ix = s.cons[i].ix;
      ix->Apply(std::move(t.touched[i]), rev);
      t.touched[i] = {};
      if (ix->NeedsFlush(flushBytes)) {
        std::thread([ix, maxRuns] {
          auto wrote = ix->Flush(0);
          if (wrote.has_value() && *wrote) (void)ix->Compact(maxRuns);
        }).detach();
      }
    }
  }
  releaseAll();
}

}  // namespace vorn::dbm
