// The runtime state of an open database that lives only in memory: table locks with the
// dropped-table check, revision counters and their watermarks, sync sequence floors at close,
// the key/value clocks and the coalesced data notices on v_data.<db>.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <shared_mutex>

#include "base/clock.h"
#include "dbm/dbm.h"
#include "dbm/services.h"
#include "dbm/settings.h"
#include "dbm/table_state.h"

namespace vorn::dbm {

namespace {

constexpr auto kNoticeDelay = std::chrono::milliseconds(250);

}  // namespace

TableLock& TableLock::operator=(TableLock&& o) noexcept {
  if (this != &o) {
    Release();
    lock_ = std::move(o.lock_);
    shared_ = o.shared_;
    slot_ = o.slot_;
  }
  return *this;
}

void TableLock::Release() {
  if (lock_ == nullptr) return;
  if (shared_) {
    lock_->mu.unlockSharedAt(slot_);
  } else {
    lock_->mu.unlock();
  }
  lock_.reset();
}

RevRelease& RevRelease::operator=(RevRelease&& o) noexcept {
  if (this != &o) {
    Release();
    c_ = std::move(o.c_);
    v_ = o.v_;
    shard_ = o.shard_;
  }
  return *this;
}

void RevRelease::Release() {
  if (c_ == nullptr) return;
  c_->release(shard_, v_);
  c_.reset();
}

std::string DB::Durability() const { return store_->Async() ? "relaxed" : "strict"; }

Error DB::SetDurability(bool relaxed) {
  MutexLock l(durMu_);
  RETURN_IF_ERROR(saveSettings(dir_, relaxed));
  store_->SetDurability(relaxed);
  return {};
}

// ---- table locks

TableLock DB::RowWriteLock(uint32_t table) {
  TableLock l;
  l.lock_ = rowWrites_.getOrMake(table);
  l.lock_->mu.lock();
  return l;
}

TableLock DB::TableSharedLock(uint32_t table) {
  TableLock l;
  l.lock_ = rowWrites_.getOrMake(table);
  l.shared_ = true;
  l.slot_ = l.lock_->mu.lockSharedSlot();
  return l;
}

Result<TableLock> DB::lockChecked(const catalog::Table& t, bool shared) {
  TableLock l = shared ? TableSharedLock(t.ID) : RowWriteLock(t.ID);
  // Table ids are never handed out twice and tables are never renamed, so "the name still
  // names this id" is "this id is still in the catalog".
  if (cat_->Table(t.ID) == nullptr) return ErrTableDropped;  // l releases the lock
  return l;
}

Result<TableLock> DB::LockTableWrite(const catalog::Table& t) { return lockChecked(t, false); }
Result<TableLock> DB::LockTableShared(const catalog::Table& t) { return lockChecked(t, true); }

// ---- revision counters

Error DB::seed(detail::rowRevCounter& c, SeedFn seed) {
  if (c.seeded.load(std::memory_order_acquire)) return {};
  MutexLock s(c.seedMu);
  if (c.seeded.load(std::memory_order_relaxed)) return {};
  ASSIGN_OR_RETURN(int64_t v, seed());  // on failure it stays unseeded: the next call seeds
  c.v.store(v, std::memory_order_seq_cst);
  c.seeded.store(true, std::memory_order_release);
  return {};
}

Result<DrawnRev> DB::NextRowRev(uint32_t table, SeedFn seedFn) {
  std::shared_ptr<detail::rowRevCounter> c = rowRevs_.getOrMake(table);
  RETURN_IF_ERROR(seed(*c, seedFn));
  DrawnRev out;
  out.Release.shard_ = detail::rowRevCounter::myShard();
  out.Rev = c->draw(out.Release.shard_);
  out.Release.v_ = out.Rev;
  out.Release.c_ = std::move(c);
  return out;
}

int64_t DB::RowRevWatermark(uint32_t table) const {
  return rowRevs_.with(table, [](const detail::rowRevCounter* c) {
    return c == nullptr ? kNoWatermark : c->watermark();
  });
}

Result<int64_t> DB::RowRevCurrent(uint32_t table, SeedFn seedFn) {
  std::shared_ptr<detail::rowRevCounter> c = rowRevs_.getOrMake(table);
  RETURN_IF_ERROR(seed(*c, seedFn));
  return c->v.load(std::memory_order_seq_cst);
}

void DB::ResetRowRev(uint32_t table) {
  rowRevs_.erase(table);
  rowRevIdx_.erase(table);
}

void DB::ForgetTable(uint32_t table) {
  rowWrites_.erase(table);
  rowRevs_.erase(table);
  tsSeqIdx_.erase(table);
  rowRevIdx_.erase(table);
  ordered_.erase(table);
  removeOrderedFiles(table);
  forgetUnique(table);
  kvClocks_.erase(table);
}

Error DB::SettleSyncSeqFloors() {
  std::map<std::string, int64_t> floors;
  std::vector<std::pair<std::string, std::shared_ptr<detail::rowRevCounter>>> idle;
  for (const catalog::Table& t : cat_->Tables()) {
    std::shared_ptr<detail::rowRevCounter> c = rowRevs_.find(t.ID);
    int64_t v;
    if (c == nullptr || !c->idle(&v)) continue;
    floors[t.Name] = v;
    idle.emplace_back(t.Name, std::move(c));
  }
  if (floors.empty()) return {};
  RETURN_IF_ERROR(cat_->SettleSyncSeqFloors(floors));
  Error first;
  for (const auto& [name, c] : idle) {
    int64_t v = c->v.load(std::memory_order_seq_cst);
    if (v == floors[name]) continue;  // nobody drew meanwhile
    Error err = cat_->RaiseSyncSeqFloor(name, v + TsSeqFloorMargin);
    if (first.ok() && !err.ok()) first = err;
  }
  return first;
}

// ---- key/value clock

// The largest ts the table already holds: its newest value and its newest tombstone, in
// files, horizons or memtables (a tombstone replayed from the log after a restart included).
// A clock that starts below it would stamp writes that the stored rows (or a tombstone) hide.
int64_t DB::kvFloor(uint32_t table) const { return store_->NewestTS(table).value_or(0); }

int64_t DB::NextKvTS(uint32_t table) {
  std::shared_ptr<detail::kvClock> c = kvClocks_.getOrMake(table);
  MutexLock l(c->mu);
  if (!c->seeded) {
    c->last = std::max(c->last, kvFloor(table));
    c->seeded = true;
  }
  int64_t now = KvNow();
  c->last = c->last < now ? now : c->last + 1;
  return c->last;
}

// ---- data notices

void DB::NoteData(std::string_view table, int64_t rows) {
  if (rows == 0 || Bus() == nullptr) return;
  MutexLock l(dataMu_);
  if (dataStopped_) return;
  bool first = dataPending_.empty();
  auto it = dataPending_.find(table);
  if (it == dataPending_.end()) {
    dataPending_.emplace(std::string(table), rows);
  } else {
    it->second += rows;
  }
  if (!first || dataArmed_) return;
  dataArmed_ = true;
  dataDue_ = std::chrono::steady_clock::now() + kNoticeDelay;
  if (!dataTimer_.joinable()) {
    dataTimer_ = std::jthread([this](std::stop_token st) { noticeTimer(st); });
  } else {
    dataCv_.notify_one();
  }
}

void DB::noticeTimer(std::stop_token st) {
  UniqueLock l(dataMu_);
  while (!st.stop_requested()) {
    if (!dataArmed_) {
      dataCv_.wait(l.native(), st, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(dataMu_) { return dataArmed_; });
      continue;
    }
    auto due = dataDue_;
    dataCv_.wait_until(l.native(), st, due, [] { return false; });  // only the deadline or a stop ends it
    if (st.stop_requested()) break;
    l.unlock();
    flushNotices();
    l.lock();
  }
}

void DB::flushNotices() {
  absl::flat_hash_map<std::string, int64_t, StringHash, StringEq> taken;
  {
    MutexLock l(dataMu_);
    taken.swap(dataPending_);
    dataArmed_ = false;
  }
  bus::Bus* b = Bus();
  if (b == nullptr || taken.empty()) return;
  std::string channel = dataChannel(name_);
  std::string payload;
  for (const auto& [table, rows] : taken) {
    payload.assign("{\"table\":");
    AppendJSONString(payload, table);
    fmt::format_to(std::back_inserter(payload), ",\"rows\":{}}}", rows);
    publish(b, channel, payload);
  }
}

void DB::stopNotices() {
  {
    MutexLock l(dataMu_);
    if (dataStopped_) return;
    dataStopped_ = true;
  }
  if (dataTimer_.joinable()) {
    dataTimer_.request_stop();
    dataTimer_.join();
  }
  flushNotices();
}

}  // namespace vorn::dbm
