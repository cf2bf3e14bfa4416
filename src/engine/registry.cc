// The storage layout of a database directory, the part registry (rebuilt from the file tree
// at open), read order, pack sequence numbers, the per-part time-extent cache and the
// tombstone horizons.
//
// Layout of a database directory (ids in decimal, a negative part id with its minus sign):
//   wal/<seq as 16 digits, leading zeros>.log   one generation's write-ahead log
//   data/t<table>/p<part>/pack.seg              a part holding all its channels (pack file)
//   data/t<table>/p<part>/c<channel>.seg        one channel of a part (older parts, packages)
//   data/t<table>/deleted.json                  the table's tombstone horizons
//   data/t<table>.restoring, data/t<table>.old  staging of a table restore
//   data/**/<name>.tmp                          an unfinished crash-safe write, deleted at open
//   CHECKPOINT                                  "checkpoint <RFC 3339 local time>\n"
//
// deleted.json of table t (data/t<t>/deleted.json): one compact JSON object, keys the entity
// texts in ascending byte order, values the horizon ts (int64 Unix ms) as integers, e.g.
//   {"a":100,"b":-5}
// An empty object is never written.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "engine/store.h"
#include "fsutil/fsutil.h"
#include "segment/segment.h"

namespace vorn::engine {

std::string storeImpl::walPath(int64_t seq) const { return fmt::format("{}/wal/{:016d}.log", opts_.Dir, seq); }
std::string storeImpl::dataDir() const { return opts_.Dir + "/data"; }
std::string storeImpl::tableDir(uint32_t table) const { return fmt::format("{}/data/t{}", opts_.Dir, table); }
std::string storeImpl::partDir(uint32_t table, int64_t part) const {
  return fmt::format("{}/data/t{}/p{}", opts_.Dir, table, part);
}
std::string storeImpl::packPath(uint32_t table, int64_t part) const { return partDir(table, part) + "/pack.seg"; }
std::string storeImpl::segPath(chanKey k, int64_t part) const {
  return fmt::format("{}/c{}.seg", partDir(k.table, part), k.channel);
}
std::string storeImpl::deletedPath(uint32_t table) const { return tableDir(table) + "/deleted.json"; }

namespace {

// Reads "<prefix><decimal>" exactly (a minus sign allowed when signed_).
template <class T>
bool parseNamed(std::string_view s, char prefix, T* out) {
  if (s.size() < 2 || s[0] != prefix) return false;
  s.remove_prefix(1);
  if (s[0] == '+') return false;
  auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return e == std::errc() && p == s.data() + s.size();
}

bool parseChanFile(std::string_view s, uint32_t* ch) {
  if (!s.ends_with(".seg")) return false;
  s.remove_suffix(4);
  return parseNamed(s, 'c', ch);
}

}  // namespace

Error storeImpl::loadRegistry() {
  const std::string data = dataDir();
  RETURN_IF_ERROR(recoverRestores(data));
  RETURN_IF_ERROR(applyInputsHints());  // inputs that a compaction left behind at a crash
  // After the inputs: a retired part may be a compaction's output naming its inputs.
  RETURN_IF_ERROR(applyRetireRecords());  // deletions a crash interrupted
  // Lexical walk of data; `rel` holds the path components below it.
  std::vector<std::string> rel;
  // Part of loadRegistry: the store is not shared yet.
  std::function<Error(const std::string&)> walk = [&](const std::string& dir)
                                                      ABSL_NO_THREAD_SAFETY_ANALYSIS -> Error {
    ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(dir));
    for (const fsutil::DirEntry& e : entries) {
      std::string path = dir + "/" + e.Name;
      if (e.IsDir) {
        rel.push_back(e.Name);
        RETURN_IF_ERROR(walk(path));
        rel.pop_back();
        continue;
      }
      if (e.Name.ends_with(".tmp")) {
        RETURN_IF_ERROR(fsutil::RemoveFile(path));
        continue;
      }
      uint32_t table, channel;
      int64_t part;
      if (rel.size() != 2 || !parseNamed(std::string_view(rel[0]), 't', &table) ||
          !parseNamed(std::string_view(rel[1]), 'p', &part)) {
        continue;
      }
      if (e.Name == "pack.seg") {
        auto opened = segment::OpenPack(path);
        if (!opened.has_value()) return Wrapf(opened.error(), "engine: {}: {}", path, opened.error().message());
        auto& pack = *opened;
        for (uint32_t c : pack->Channels()) registryAdd(chanKey{table, c}, part);
        RETURN_IF_ERROR(pack->Close());
      } else if (parseChanFile(e.Name, &channel)) {
        registryAdd(chanKey{table, channel}, part);
      }
    }
    return {};
  };
  return walk(data);
}

Error storeImpl::loadDeleted() {
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(dataDir(), &missing));
  for (const fsutil::DirEntry& e : entries) {
    uint32_t table;
    if (!e.IsDir || !parseNamed(std::string_view(e.Name), 't', &table)) continue;
    auto text = fsutil::ReadFile(deletedPath(table));
    if (!text.has_value()) {
      if (fsutil::IsNotExist(text.error())) continue;
      return text.error();
    }
    ASSIGN_OR_RETURN(nlohmann::json doc, fsutil::ParseJSON(*text, deletedPath(table)));
    if (!doc.is_object()) return Errorf("engine: {}: not a JSON object", deletedPath(table));
    horizonMap m;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!it.value().is_number_integer()) {
        return Errorf("engine: {}: horizon of {} is not an integer", deletedPath(table), Quote(it.key()));
      }
      const nlohmann::json& v = it.value();
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
        return Errorf("engine: {}: horizon of {} is out of range", deletedPath(table), Quote(it.key()));
      }
      int64_t ts = v.get<int64_t>();
      m[it.key()] = ts;
    }
    if (!m.empty()) deleted_[table] = std::make_shared<const horizonMap>(std::move(m));
  }
  return {};
}

Error persistDeleted(const std::string& path, const horizonMap& m) {
  std::vector<std::pair<std::string_view, int64_t>> sorted(m.begin(), m.end());
  std::sort(sorted.begin(), sorted.end());
  JSONWriter w(0);
  w.BeginObject();
  for (const auto& [e, ts] : sorted) {
    w.Key(e);
    w.Int(ts);
  }
  w.EndObject();
  size_t slash = path.find_last_of('/');
  RETURN_IF_ERROR(fsutil::MkdirAllSync(path.substr(0, slash)));
  return fsutil::WriteFileSync(path, w.str(), 0644);
}

Error storeImpl::ForgetDeleted(uint32_t table) {
  MutexLock persist(deletedMu_);
  {
    UniqueLock l(mu_);
    deleted_.erase(table);
    forgetEpoch_[table]++;
    publishLocked();
  }
  return fsutil::RemoveFile(deletedPath(table));
}

void storeImpl::registryAdd(chanKey k, int64_t part) {
  partList& slot = registry_[k];
  std::vector<int64_t> list = slot ? *slot : std::vector<int64_t>{};
  auto it = std::lower_bound(list.begin(), list.end(), part);
  if (it != list.end() && *it == part) return;
  list.insert(it, part);
  slot = std::make_shared<const std::vector<int64_t>>(std::move(list));
}

void storeImpl::registryRemove(chanKey k, int64_t part) {
  auto r = registry_.find(k);
  if (r == registry_.end()) return;
  std::vector<int64_t> list = *r->second;
  auto it = std::lower_bound(list.begin(), list.end(), part);
  if (it == list.end() || *it != part) return;
  list.erase(it);
  if (list.empty()) {
    registry_.erase(r);
  } else {
    r->second = std::make_shared<const std::vector<int64_t>>(std::move(list));
  }
}

std::vector<int64_t> storeImpl::partitionsOfLocked(uint32_t table) const {
  std::vector<int64_t> out;
  for (const auto& [k, list] : registry_) {
    if (k.table == table) out.insert(out.end(), list->begin(), list->end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int64_t> storeImpl::partsInReadOrder(const registryMap& reg, chanKey k) const {
  auto r = reg.find(k);
  if (r == reg.end()) return {};
  std::vector<int64_t> out = *r->second;
  std::shared_ptr<const TableDef> td = schema_->Table(k.table);
  if (!td || !td->Mutable) return out;
  // Runs first, deepest level first, ascending within a level; attached packages after.
  auto rank = [](int64_t id) { return id < AttachPartBase ? 9 - runLevel(id) : 10; };
  std::stable_sort(out.begin(), out.end(), [&](int64_t a, int64_t b) {
    int ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return out;
}

void storeImpl::publishLocked() {
  auto v = std::make_shared<readView>();
  v->active = active_;
  v->frozen = frozen_;
  v->folded = frozen_ ? frozenMask_ : nullptr;
  v->registry = registry_;
  v->deleted = deleted_;
  auto gate = std::make_shared<viewGate>();
  if (gate_) gate_->next.store(gate, std::memory_order_release);
  gate_ = gate;
  v->gate = std::move(gate);
  viewPtr old;
  {
    MutexLock l(viewMu_);
    old = std::move(view_);
    view_ = std::move(v);
  }
  // The old view is released outside viewMu_ (the last holder may free a whole generation).
}

void storeImpl::maskFrozenLocked(uint32_t table, bool rows, bool tombs) {
  auto m = std::make_shared<foldMask>(frozenMask_ ? *frozenMask_ : foldMask{});
  if (rows) m->rows.insert(table);
  if (tombs) m->tombs.insert(table);
  frozenMask_ = std::move(m);
}

const memtable* readView::activeMem() const { return &active->mem; }

const memtable* readView::frozenRows(uint32_t table) const {
  if (!frozen || (folded && folded->rows.contains(table))) return nullptr;
  return &frozen->mem;
}

const memtable* readView::frozenTombs(uint32_t table) const {
  if (!frozen || (folded && folded->tombs.contains(table))) return nullptr;
  return &frozen->mem;
}

int64_t storeImpl::nextImmutSeqLocked(uint32_t table, int64_t bucket, int64_t level) const {
  int64_t next = 0;
  for (const auto& [k, list] : registry_) {
    if (k.table != table) continue;
    for (int64_t id : *list) {
      if (isPackID(id) && packBucket(id) == bucket && packLevel(id) == level) next = std::max(next, packSeq(id) + 1);
    }
  }
  for (int64_t id : reservedParts(table)) {
    if (isPackID(id) && packBucket(id) == bucket && packLevel(id) == level) next = std::max(next, packSeq(id) + 1);
  }
  return next;
}

bool storeImpl::tsMetaGet(uint32_t table, int64_t part, uint32_t channel, tsMetaEnt* out) const {
  ReaderLock l(tsMetaMu_);
  auto p = tsMeta_.find(partKey{table, part});
  if (p == tsMeta_.end()) return false;
  auto c = p->second.find(channel);
  if (c == p->second.end()) return false;
  *out = c->second;
  return true;
}

bool storeImpl::tsMetaPut(uint32_t table, int64_t part, uint32_t channel, tsMetaEnt ent, uint64_t seenEpoch) {
  UniqueLock l(tsMetaMu_);
  if (tsMetaEpoch_.load(std::memory_order_relaxed) != seenEpoch) return false;
  tsMeta_[partKey{table, part}][channel] = ent;
  return true;
}

void storeImpl::tsMetaPurgePart(uint32_t table, int64_t part) {
  UniqueLock l(tsMetaMu_);
  tsMetaEpoch_.fetch_add(1, std::memory_order_release);
  tsMeta_.erase(partKey{table, part});
}

void storeImpl::tsMetaPurgeTable(uint32_t table) {
  UniqueLock l(tsMetaMu_);
  tsMetaEpoch_.fetch_add(1, std::memory_order_release);
  absl::erase_if(tsMeta_, [&](const auto& kv) { return kv.first.table == table; });
}

bool storeImpl::channelDef(uint32_t table, uint32_t channel, ChannelDef* out) const {
  *out = ChannelDef{};
  std::shared_ptr<const TableDef> td = schema_->Table(table);
  if (!td) return false;
  auto it = td->Channels.find(channel);
  if (it == td->Channels.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace vorn::engine
