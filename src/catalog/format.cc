// catalog.json: the type and fill words, and the whole file's encoding and decoding.
//
// The file is one JSON object, indented by two spaces per level, one member or element per
// line, ": " after each key, empty arrays and objects as [] and {}, and no newline after the
// final "}". Strings escape '"', '\\', control bytes, '<', '>', '&', U+2028 and U+2029.
// Keys appear in this order; a key marked (if ...) is left out unless the condition holds;
// every number is a plain decimal integer:
//
//   {
//     "tables": [ table, ... ],            always; [] when there is none
//     "next_table_id": uint32              (if not 0)
//     "sync_epoch_top": int64              (if not 0) every new sync epoch lies above it:
//                                          the epochs of the databases dropped under this
//                                          database's name
//     "sync_epoch_floors": { name: int64, ... }  (if not empty; names in ascending byte order)
//                                          per table name, the highest sync epoch of a dropped
//                                          table of that name; a new table of the name starts
//                                          above it
//     "rev_floors": { name: int64, ... }   (if not empty; names in ascending byte order)
//                                          per table name, the vacuum horizon a dropped rows
//                                          table of that name had: a new rows table of the name
//                                          starts with it, so its revisions lie above every
//                                          revision the dropped one handed out
//   }
//   table = {
//     "id": uint32,
//     "name": string,
//     "kind": "rows" | "kv" | ...          (if not "")
//     "entity_uuid": true                  (if true)
//     "mutable": true                      (if true)
//     "retention_days": int64              (if not 0)
//     "next_chan_id": uint32               (if not 0)
//     "chan_id_floor": uint32              (if not 0)
//     "vacuum_rev": int64                  (if not 0)
//     "ttl_ms": int64                      (if not 0)
//     "flexible": true                     (if true)
//     "sync_on": true                      (if true)
//     "sync_epoch": int64                  (if not 0)
//     "sync_seq_floor": int64              (if not 0)
//     "attached": { name: int64, ... }     (if not empty; names in ascending byte order)
//     "uniques": [ unique, ... ]           (if not empty)
//     "channels": [ channel, ... ] | null  always; null for a table that never had a column
//   }
//   unique = { "name": string, "columns": [ string, ... ], "ci": true (if true) }
//   channel = {
//     "id": uint32,
//     "name": string,
//     "hidden": true                       (if true)
//     "staleness_ms": int64                (if not 0)
//     "indexed": true                      (if true)
//     "calculated": true                   (if true)
//     "type": "float64" | "bool" | "int64" | "geo" | "string" | "bytes",
//     "fill": "hold" | "none"
//   }
//
// Reading ignores unknown keys; a missing key or null reads as zero, false or empty; "type"
// also accepts "f64" and "int", "fill" also accepts "".
#include "catalog/format.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "fsutil/fsutil.h"

namespace vorn::catalog::detail {

std::string_view specKindStr(record::Kind kind, bool isBool, bool isInt, bool isGeo) {
  if (isBool) return "bool";
  if (isGeo) return "geo";
  if (isInt || kind == record::KindI64) return "int64";
  if (kind == record::KindString) return "string";
  if (kind == record::KindBytes) return "bytes";
  return "float64";
}

std::string_view fillStr(engine::FillPolicy fill) { return fill == engine::FillHold ? "hold" : "none"; }

Error rebuildColumn(Channel& c) {
  struct word {
    std::string_view w;
    record::Kind kind;
    bool isBool, isInt, isGeo;
  };
  static constexpr word kWords[] = {
      {"float64", record::KindF64, false, false, false}, {"f64", record::KindF64, false, false, false},
      {"bool", record::KindF64, true, false, false},     {"int64", record::KindI64, false, true, false},
      {"int", record::KindI64, false, true, false},      {"geo", record::KindI64, false, false, true},
      {"string", record::KindString, false, false, false}, {"bytes", record::KindBytes, false, false, false},
  };
  const word* found = nullptr;
  for (const word& w : kWords) {
    if (w.w == c.KindStr) found = &w;
  }
  if (found == nullptr) return Errorf("catalog: unknown type {}", Quote(c.KindStr));
  engine::FillPolicy fill;
  if (c.FillStr == "hold") {
    fill = engine::FillHold;
  } else if (c.FillStr == "none" || c.FillStr.empty()) {
    fill = engine::FillNone;
  } else {
    return Errorf("catalog: unknown fill {}", Quote(c.FillStr));
  }
  c.Kind = found->kind;
  c.Bool = found->isBool;
  c.Int = found->isInt;
  c.Geo = found->isGeo;
  c.Fill = fill;
  c.KindStr = specKindStr(c);
  c.FillStr = fillStr(fill);
  return {};
}

namespace {

void writeColumn(JSONWriter& w, const Channel& c) {
  w.BeginObject();
  w.Key("id");
  w.Uint(c.ID);
  w.Key("name");
  w.String(c.Name);
  if (c.Hidden) {
    w.Key("hidden");
    w.Bool(true);
  }
  if (c.StalenessMs != 0) {
    w.Key("staleness_ms");
    w.Int(c.StalenessMs);
  }
  if (c.Indexed) {
    w.Key("indexed");
    w.Bool(true);
  }
  if (c.Calculated) {
    w.Key("calculated");
    w.Bool(true);
  }
  w.Key("type");
  w.String(c.KindStr);
  w.Key("fill");
  w.String(c.FillStr);
  w.EndObject();
}

void writeTable(JSONWriter& w, const TableRec& rec) {
  const Table& t = rec.t;
  auto flag = [&](std::string_view key, bool v) {
    if (!v) return;
    w.Key(key);
    w.Bool(true);
  };
  auto num = [&](std::string_view key, int64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Int(v);
  };
  w.BeginObject();
  w.Key("id");
  w.Uint(t.ID);
  w.Key("name");
  w.String(t.Name);
  if (!t.Kind.empty()) {
    w.Key("kind");
    w.String(t.Kind);
  }
  flag("entity_uuid", t.EntityUUID);
  flag("mutable", t.Mutable);
  num("retention_days", t.RetentionDays);
  num("next_chan_id", t.NextChanID);
  num("chan_id_floor", t.ChanIDFloor);
  num("vacuum_rev", t.VacuumRev);
  num("ttl_ms", t.TTLMs);
  flag("flexible", t.Flexible);
  flag("sync_on", t.SyncOn);
  num("sync_epoch", t.SyncEpoch);
  num("sync_seq_floor", t.SyncSeqFloor);
  if (!t.Attached.empty()) {
    w.Key("attached");
    w.BeginObject();
    for (const auto& [name, part] : t.Attached) {  // std::map: ascending byte order
      w.Key(name);
      w.Int(part);
    }
    w.EndObject();
  }
  if (!t.Uniques.empty()) {
    w.Key("uniques");
    w.BeginArray();
    for (const UniqueSpec& u : t.Uniques) {
      w.BeginObject();
      w.Key("name");
      w.String(u.Name);
      w.Key("columns");
      w.BeginArray();
      for (const std::string& c : u.Columns) w.String(c);
      w.EndArray();
      if (u.CI) {
        w.Key("ci");
        w.Bool(true);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("channels");
  if (rec.cols.empty() && !t.HasChannelList) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ColumnRec& c : rec.cols) writeColumn(w, c.c);
    w.EndArray();
  }
  w.EndObject();
}

// Field readers in the manner of a typed decoder: null or absent is the zero value, any
// other JSON type or an out-of-range number is an error naming the field.
using json = nlohmann::json;

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string describe(const json& v) {
  if (v.is_number()) return "number " + v.dump();
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "value";
}

Error mismatch(const json& v, std::string_view field, std::string_view type) {
  return Errorf("catalog: cannot unmarshal {} into field {} of type {}", describe(v), field, type);
}

template <class Int>
Error readInt(const json& obj, const char* key, std::string_view field, std::string_view type, Int& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<Int>::max())) return mismatch(*v, field, type);
    out = Int(u);
    return {};
  }
  if (v->is_number_integer()) {
    int64_t s = v->get<int64_t>();
    if (s < 0 && !std::numeric_limits<Int>::is_signed) return mismatch(*v, field, type);
    if (s < int64_t(std::numeric_limits<Int>::min())) return mismatch(*v, field, type);
    out = Int(s);
    return {};
  }
  return mismatch(*v, field, type);
}

// An object of names to int64 values (missing or null: left as it is).
Error readIntMap(const json& obj, const char* key, std::string_view field, std::map<std::string, int64_t>& out) {
  const json* m = member(obj, key);
  if (m == nullptr) return {};
  if (!m->is_object()) return mismatch(*m, field, "map[string]int64");
  for (auto it = m->begin(); it != m->end(); ++it) {
    int64_t v = 0;
    json holder = json::object({{"v", it.value()}});
    RETURN_IF_ERROR(readInt(holder, "v", field, "int64", v));
    out[it.key()] = v;
  }
  return {};
}

Error readBool(const json& obj, const char* key, std::string_view field, bool& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return mismatch(*v, field, "bool");
  out = v->get<bool>();
  return {};
}

Error readString(const json& obj, const char* key, std::string_view field, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return mismatch(*v, field, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Error readColumn(const json& o, Channel& c) {
  if (!o.is_object()) return mismatch(o, "channels", "Channel");
  RETURN_IF_ERROR(readInt(o, "id", "channels.id", "uint32", c.ID));
  RETURN_IF_ERROR(readString(o, "name", "channels.name", c.Name));
  RETURN_IF_ERROR(readBool(o, "hidden", "channels.hidden", c.Hidden));
  RETURN_IF_ERROR(readInt(o, "staleness_ms", "channels.staleness_ms", "int64", c.StalenessMs));
  RETURN_IF_ERROR(readBool(o, "indexed", "channels.indexed", c.Indexed));
  RETURN_IF_ERROR(readBool(o, "calculated", "channels.calculated", c.Calculated));
  RETURN_IF_ERROR(readString(o, "type", "channels.type", c.KindStr));
  return readString(o, "fill", "channels.fill", c.FillStr);
}

Error readUnique(const json& o, UniqueSpec& u) {
  if (!o.is_object()) return mismatch(o, "uniques", "UniqueSpec");
  RETURN_IF_ERROR(readString(o, "name", "uniques.name", u.Name));
  if (const json* cols = member(o, "columns")) {
    if (!cols->is_array()) return mismatch(*cols, "uniques.columns", "[]string");
    for (const json& c : *cols) {
      if (c.is_null()) {
        u.Columns.emplace_back();
        continue;
      }
      if (!c.is_string()) return mismatch(c, "uniques.columns", "string");
      u.Columns.push_back(c.get_ref<const std::string&>());
    }
  }
  return readBool(o, "ci", "uniques.ci", u.CI);
}

Error readTable(const json& o, Table& t) {
  if (!o.is_object()) return mismatch(o, "tables", "Table");
  RETURN_IF_ERROR(readInt(o, "id", "tables.id", "uint32", t.ID));
  RETURN_IF_ERROR(readString(o, "name", "tables.name", t.Name));
  RETURN_IF_ERROR(readString(o, "kind", "tables.kind", t.Kind));
  RETURN_IF_ERROR(readBool(o, "entity_uuid", "tables.entity_uuid", t.EntityUUID));
  RETURN_IF_ERROR(readBool(o, "mutable", "tables.mutable", t.Mutable));
  RETURN_IF_ERROR(readInt(o, "retention_days", "tables.retention_days", "int64", t.RetentionDays));
  RETURN_IF_ERROR(readInt(o, "next_chan_id", "tables.next_chan_id", "uint32", t.NextChanID));
  RETURN_IF_ERROR(readInt(o, "chan_id_floor", "tables.chan_id_floor", "uint32", t.ChanIDFloor));
  RETURN_IF_ERROR(readInt(o, "vacuum_rev", "tables.vacuum_rev", "int64", t.VacuumRev));
  RETURN_IF_ERROR(readInt(o, "ttl_ms", "tables.ttl_ms", "int64", t.TTLMs));
  RETURN_IF_ERROR(readBool(o, "flexible", "tables.flexible", t.Flexible));
  RETURN_IF_ERROR(readBool(o, "sync_on", "tables.sync_on", t.SyncOn));
  RETURN_IF_ERROR(readInt(o, "sync_epoch", "tables.sync_epoch", "int64", t.SyncEpoch));
  RETURN_IF_ERROR(readInt(o, "sync_seq_floor", "tables.sync_seq_floor", "int64", t.SyncSeqFloor));
  RETURN_IF_ERROR(readIntMap(o, "attached", "tables.attached", t.Attached));
  if (const json* us = member(o, "uniques")) {
    if (!us->is_array()) return mismatch(*us, "tables.uniques", "[]UniqueSpec");
    for (const json& u : *us) {
      UniqueSpec spec;
      if (!u.is_null()) RETURN_IF_ERROR(readUnique(u, spec));
      t.Uniques.push_back(std::move(spec));
    }
  }
  if (const json* cs = member(o, "channels")) {
    if (!cs->is_array()) return mismatch(*cs, "tables.channels", "[]Channel");
    t.HasChannelList = true;
    for (const json& c : *cs) {
      Channel ch;
      if (!c.is_null()) RETURN_IF_ERROR(readColumn(c, ch));
      t.Channels.push_back(std::move(ch));
    }
  }
  return {};
}

}  // namespace

}  // namespace vorn::catalog::detail

namespace vorn::catalog {

void WriteTableJSON(JSONWriter& w, const Table& t) {
  detail::TableRec rec;
  rec.t = t;
  for (const Channel& c : t.Channels) rec.cols.push_back(detail::ColumnRec{c, true, 0});
  detail::writeTable(w, rec);
}

Result<Table> TableFromJSON(const nlohmann::json& entry) {
  Table t;
  RETURN_IF_ERROR(detail::readTable(entry, t));
  for (Channel& c : t.Channels) RETURN_IF_ERROR(detail::rebuildColumn(c));
  return t;
}

}  // namespace vorn::catalog

namespace vorn::catalog::detail {

std::string encodeCatalog(const std::vector<TableRec>& tables, uint32_t nextID, int64_t epochBase,
                          const std::map<std::string, int64_t, std::less<>>& epochFloors,
                          const std::map<std::string, int64_t, std::less<>>& revFloors) {
  JSONWriter w(2);
  w.BeginObject();
  w.Key("tables");
  w.BeginArray();
  for (const TableRec& rec : tables) writeTable(w, rec);
  w.EndArray();
  if (nextID != 0) {
    w.Key("next_table_id");
    w.Uint(nextID);
  }
  if (epochBase != 0) {
    w.Key("sync_epoch_top");
    w.Int(epochBase);
  }
  if (!epochFloors.empty()) {
    w.Key("sync_epoch_floors");
    w.BeginObject();
    for (const auto& [name, floor] : epochFloors) {
      w.Key(name);
      w.Int(floor);
    }
    w.EndObject();
  }
  if (!revFloors.empty()) {
    w.Key("rev_floors");
    w.BeginObject();
    for (const auto& [name, floor] : revFloors) {
      w.Key(name);
      w.Int(floor);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<decodedCatalog> decodeCatalog(std::string_view text, const std::string& path) {
  auto doc = fsutil::ParseJSON(text, path);
  if (!doc.has_value()) return Wrapf(doc.error(), "catalog: {}", doc.error().message());
  const json& root = *doc;
  decodedCatalog out;
  // Every catalog file is an object holding a "tables" array (empty when there is no table).
  // Anything else (null, {}, a number) is not a catalog: loading it as an empty one would let
  // the next fold discard the rows of every table the real catalog knew.
  auto tablesIt = root.is_object() ? root.find("tables") : root.end();
  if (!root.is_object() || tablesIt == root.end() || !tablesIt->is_array()) {
    auto what = [](const json& v) { return v.is_null() ? std::string("null") : describe(v); };
    return Errorf("catalog: {}: not a catalog file (want an object with a \"tables\" array, found {})",
                  path, !root.is_object()         ? what(root)
                        : tablesIt == root.end() ? std::string("no \"tables\"")
                                                 : "\"tables\" as " + what(*tablesIt));
  }
  {
    const json* ts = &*tablesIt;
    for (const json& t : *ts) {
      Table table;
      if (!t.is_null()) RETURN_IF_ERROR(readTable(t, table));
      out.tables.push_back(std::move(table));
    }
  }
  RETURN_IF_ERROR(readInt(root, "next_table_id", "next_table_id", "uint32", out.nextID));
  RETURN_IF_ERROR(readInt(root, "sync_epoch_top", "sync_epoch_top", "int64", out.epochBase));
  RETURN_IF_ERROR(readIntMap(root, "sync_epoch_floors", "sync_epoch_floors", out.epochFloors));
  RETURN_IF_ERROR(readIntMap(root, "rev_floors", "rev_floors", out.revFloors));
  return out;
}

}  // namespace vorn::catalog::detail
