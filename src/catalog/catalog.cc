// The catalog's core: loading catalog.json, the lookups and copies handed out, the store's
// view of a table, and the two saves (strict under the locks, generation without them).
#include "catalog/catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "catalog/format.h"
#include "fsutil/fsutil.h"

namespace vorn::catalog {

std::optional<catalog::Channel> Table::Channel(std::string_view name) const {
  for (const catalog::Channel& c : Channels) {
    if (c.Name == name) return c;
  }
  return std::nullopt;
}

// The comparison is bytewise even for a case-insensitive constraint. Constraint columns are kept
// in lower case, so col must be lower case too.
std::optional<std::string> Table::ColumnInUnique(std::string_view col) const {
  for (const UniqueSpec& u : Uniques) {
    for (const std::string& c : u.Columns) {
      if (c == col) return u.Name;
    }
  }
  return std::nullopt;
}

Catalog::Catalog(std::string path) : path_(std::move(path)) {}

Result<std::shared_ptr<Catalog>> Catalog::Load(std::string path) {
  std::shared_ptr<Catalog> cat(new Catalog(std::move(path)));
  auto text = fsutil::ReadFile(cat->path_);
  if (!text.has_value()) {
    // A missing file returns here with no tables and no published definitions, while any other
    // read error fails the load.
    if (fsutil::IsNotExist(text.error())) return cat;
    return text.error();
  }
  ASSIGN_OR_RETURN(detail::decodedCatalog file, detail::decodeCatalog(*text, cat->path_));
  cat->tables_.reserve(file.tables.size());
  for (catalog::Table& t : file.tables) {
    TableRec rec;
    for (catalog::Channel& c : t.Channels) {
      RETURN_IF_ERROR(detail::rebuildColumn(c));
      // The column came from the file, so it counts as durable from the start.
      rec.cols.push_back(ColumnRec{std::move(c), true, cat->nextSerial_++});
    }
    // The moved-from columns must go, or snapshot would list these husks ahead of the real ones
    // from rec.cols.
    t.Channels.clear();
    rec.t = std::move(t);
    cat->tables_.push_back(std::move(rec));
  }
  cat->nextID_ = file.nextID;
  cat->epochBase_ = file.epochBase;
  cat->epochFloors_.insert(file.epochFloors.begin(), file.epochFloors.end());
  cat->revFloors_.insert(file.revFloors.begin(), file.revFloors.end());
  for (TableRec& rec : cat->tables_) {
    cat->floorDur_[rec.t.ID] = rec.t.ChanIDFloor;
    rebuildDef(rec);
  }
  cat->publishDefsLocked();
  return cat;
}

Catalog::TableRec* Catalog::findName(std::string_view name) {
  for (TableRec& rec : tables_) {
    if (rec.t.Name == name) return &rec;
  }
  return nullptr;
}

const Catalog::TableRec* Catalog::findName(std::string_view name) const {
  for (const TableRec& rec : tables_) {
    if (rec.t.Name == name) return &rec;
  }
  return nullptr;
}

catalog::Table Catalog::snapshot(const TableRec& rec) {
  catalog::Table t = rec.t;  // rec.t.Channels is always empty
  t.Channels.reserve(rec.cols.size());
  for (const ColumnRec& c : rec.cols) t.Channels.push_back(c.c);
  return t;
}

// Builds a new definition instead of editing the old one, so a holder of the earlier pointer keeps
// an unchanged view.
void Catalog::rebuildDef(TableRec& rec) {
  auto def = std::make_shared<engine::TableDef>();
  def->ID = rec.t.ID;
  def->Mutable = rec.t.Mutable;
  // A plain cast could wrap: 4294967297 days would typically become 1, whereas the clamp gives
  // 2147483647.
  def->RetentionDays = int(std::clamp<int64_t>(rec.t.RetentionDays, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
  def->Channels.reserve(rec.cols.size());
  for (const ColumnRec& col : rec.cols) {
    const catalog::Channel& c = col.c;
    def->Channels.try_emplace(c.ID, engine::ChannelDef{c.ID, c.Kind, c.Fill, c.StalenessMs, c.Indexed, c.Calculated});
  }
  rec.def = std::move(def);
}

// The first record of each id wins, as a scan in catalog order would find it.
void Catalog::publishDefsLocked() {
  absl::flat_hash_map<uint32_t, std::shared_ptr<const engine::TableDef>> next;
  next.reserve(tables_.size());
  for (const TableRec& rec : tables_) next.try_emplace(rec.t.ID, rec.def);
  {
    // The map is built before this lock is taken, so readers wait only for the swap.
    UniqueLock l(defsMu_);
    defs_.swap(next);
  }
  // The previous map is freed here, outside the readers' lock.
}

std::shared_ptr<const engine::TableDef> Catalog::Table(uint32_t id) const {
  // Takes defsMu_ and not mu_, so a lookup does not wait for a strict save, which writes the file
  // with mu_ held.
  ReaderLock l(defsMu_);
  auto it = defs_.find(id);
  if (it == defs_.end()) return nullptr;
  return it->second;
}

std::optional<catalog::Table> Catalog::TableByName(std::string_view name) const {
  ReaderLock l(mu_);
  const TableRec* rec = findName(name);
  if (rec == nullptr) return std::nullopt;
  return snapshot(*rec);
}

std::shared_ptr<const catalog::Table> Catalog::TableRef(std::string_view name) const {
  ReaderLock l(mu_);
  const TableRec* rec = findName(name);
  if (rec == nullptr) return nullptr;
  // A change ends before its exclusive hold does: under the shared hold the count is settled.
  const uint64_t at = changes_.load(std::memory_order_acquire);
  // Several readers can hold mu_ shared at once, so the cached pointer and its count need their
  // own lock.
  MutexLock s(snapMu_);
  // The count covers the whole catalog: a snapshot made at 7 is rebuilt once a change to any table
  // makes it 8. Earlier holders keep the old object.
  if (rec->shared == nullptr || rec->sharedAt != at) {
    rec->shared = std::make_shared<const catalog::Table>(snapshot(*rec));
    rec->sharedAt = at;
  }
  return rec->shared;
}

std::vector<catalog::Table> Catalog::Tables() const {
  std::vector<catalog::Table> out;
  {
    ReaderLock l(mu_);
    out.reserve(tables_.size());
    for (const TableRec& rec : tables_) out.push_back(snapshot(rec));
  }
  std::sort(out.begin(), out.end(), [](const catalog::Table& a, const catalog::Table& b) { return a.Name < b.Name; });
  return out;
}

Error Catalog::writeFile(std::string_view data) {
  return fsutil::WriteFileSync(path_, data, 0644);
}

Error Catalog::saveLocked() {
  RETURN_IF_ERROR(writeFile(detail::encodeCatalog(tables_, nextID_, epochBase_, epochFloors_, revFloors_)));
  // Reached only after a successful write, so floorDur_ never takes a floor from a failed save.
  for (const TableRec& rec : tables_) floorDur_[rec.t.ID] = rec.t.ChanIDFloor;
  return {};
}

// One write can serve many callers. If a caller wants generation 5 and the save it waited behind
// covered 7, it returns without writing. Holding saveMu_ through the write also stops an older
// encoding from replacing a newer one.
Error Catalog::saveBarrier(int64_t wanted) {
  MutexLock save(saveMu_);
  if (saveDone_ >= wanted) return {};
  int64_t covers;
  std::string data;
  std::vector<std::pair<uint32_t, uint32_t>> floors;
  {
    ReaderLock l(mu_);
    // The generation, text and floors must come from one hold of mu_, since columns may be added
    // during the write and covers must not claim them.
    covers = saveGen_;
    data = detail::encodeCatalog(tables_, nextID_, epochBase_, epochFloors_, revFloors_);
    floors.reserve(tables_.size());
    for (const TableRec& rec : tables_) floors.emplace_back(rec.t.ID, rec.t.ChanIDFloor);
  }
  RETURN_IF_ERROR(writeFile(data));
  // A failed write leaves saveDone_ alone, so the next caller tries again.
  saveDone_ = covers;
  // Uses the copied floors, as the live ones may have risen since. Ending this lock also makes
  // TableRef's snapshots stale.
  changeLock l(*this);
  for (const auto& [id, floor] : floors) floorDur_[id] = floor;
  return {};
}

Error Catalog::Flush() {
  int64_t gen;
  {
    // The hold must end before saveBarrier, which locks mu_ itself.
    ReaderLock l(mu_);
    gen = saveGen_;
  }
  return saveBarrier(gen);
}

}  // namespace vorn::catalog
