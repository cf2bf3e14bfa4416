// The revision journal and revisions.json.
//
// revisions.json is one JSON array of the entries in recorded order, indented by two spaces
// and replaced whole (crash-safe, mode 0644) after every recorded entry:
//
//   [
//     {
//       "revision": 1,                 int; 0 for manual entries
//       "script": "001_init.sql",      string
//       "hash": "ab12...",             string
//       "down": true,                  only when true
//       "note": "text",                only when not empty
//       "applied_at": 1766131445123,   Unix milliseconds
//       "applied_by": "alice"          string
//     }
//   ]
//
// A missing file is an empty journal; so is the text "null". Unknown keys are ignored and a
// missing key leaves its field at zero; a key of the wrong type is a decoding error.
#include "revision/revision.h"

#include <limits>

#include "base/clock.h"
#include "fsutil/fsutil.h"

namespace vorn::revision {

namespace {

using json = nlohmann::json;

Error decodeInt(const json& v, std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= uint64_t(hi)) {
      out = int64_t(u);
      return Error();
    }
  } else if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s >= lo && s <= hi) {
      out = s;
      return Error();
    }
  }
  return Errorf("key {}: {} is not an integer in range", Quote(key), v.dump());
}

Error decodeString(const json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Errorf("key {}: {} is not a string", Quote(key), v.dump());
  out = v.get<std::string>();
  return Error();
}

Error decodeEntry(const json& v, Entry& e) {
  if (!v.is_object()) return Errorf("entry {} is not an object", v.dump());
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json& val = it.value();
    if (key == "revision") {
      int64_t n = 0;
      RETURN_IF_ERROR(decodeInt(val, key, std::numeric_limits<int>::min(),
                                std::numeric_limits<int>::max(), n));
      e.Revision = int(n);
    } else if (key == "script") {
      RETURN_IF_ERROR(decodeString(val, key, e.Script));
    } else if (key == "hash") {
      RETURN_IF_ERROR(decodeString(val, key, e.Hash));
    } else if (key == "down") {
      if (!val.is_boolean()) return Errorf("key \"down\": {} is not a boolean", val.dump());
      e.Down = val.get<bool>();
    } else if (key == "note") {
      RETURN_IF_ERROR(decodeString(val, key, e.Note));
    } else if (key == "applied_at") {
      RETURN_IF_ERROR(decodeInt(val, key, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), e.AppliedAt));
    } else if (key == "applied_by") {
      RETURN_IF_ERROR(decodeString(val, key, e.AppliedBy));
    }
  }
  return Error();
}

}  // namespace

Error FromJSON(const json& doc, std::vector<Entry>& entries) {
  entries.clear();
  if (doc.is_null()) return Error();
  if (!doc.is_array()) return Errorf("the journal {} is not an array", doc.type_name());
  entries.reserve(doc.size());
  for (const json& v : doc) {
    Entry e;
    RETURN_IF_ERROR(decodeEntry(v, e));
    entries.push_back(std::move(e));
  }
  return Error();
}

void ToJSON(JSONWriter& w, const std::vector<Entry>& entries) {
  w.BeginArray();
  for (const Entry& e : entries) {
    w.BeginObject();
    w.Key("revision");
    w.Int(e.Revision);
    w.Key("script");
    w.String(e.Script);
    w.Key("hash");
    w.String(e.Hash);
    if (e.Down) {
      w.Key("down");
      w.Bool(true);
    }
    if (!e.Note.empty()) {
      w.Key("note");
      w.String(e.Note);
    }
    w.Key("applied_at");
    w.Int(e.AppliedAt);
    w.Key("applied_by");
    w.String(e.AppliedBy);
    w.EndObject();
  }
  w.EndArray();
}

Result<std::unique_ptr<Journal>> Journal::Load(std::string path) {
  auto j = std::make_unique<Journal>(std::move(path));
  Result<std::string> text = fsutil::ReadFile(j->path_);
  if (!text) {
    if (fsutil::IsNotExist(text.error())) return j;
    return text.error();
  }
  Result<nlohmann::json> doc = fsutil::ParseJSON(*text, j->path_);
  Error err;
  if (doc) {
    MutexLock l(j->mu_);  // not shared yet: taken for the analysis
    err = FromJSON(*doc, j->entries_);
  } else {
    err = doc.error();
  }
  if (!err.ok()) return Wrapf(err, "revision: {}", err.message());
  return j;
}

std::vector<Entry> Journal::List() const {
  MutexLock lk(mu_);
  return entries_;
}

// The entry stays only when the file holds it: a failed save would otherwise leave an
// apply in memory that the next start does not know, and block its retry as "already
// applied" until then.
Error Journal::appendAndSaveLocked(Entry e) {
  entries_.push_back(std::move(e));
  Error err = fsutil::SaveJSON(path_, entries_, 0644);
  if (!err.ok()) entries_.pop_back();
  return err;
}

Error Journal::Record(Entry e) {
  if (e.Revision < 1) return Error::New("revision: revision numbers start at 1");
  if (e.Script.empty() || e.Hash.empty()) {
    return Error::New("revision: SCRIPT and HASH are required");
  }
  MutexLock lk(mu_);
  const Entry* match = nullptr;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->Revision == e.Revision && it->Script == e.Script) {
      match = &*it;
      break;
    }
  }
  bool applied = match != nullptr && !match->Down;
  if (!e.Down) {
    if (applied) {
      return Errorf("revision: {}/{} is already applied (hash {})", e.Revision, e.Script,
                    match->Hash);
    }
  } else {
    if (!applied) {
      return Errorf("revision: {}/{} is not applied — nothing to roll back", e.Revision, e.Script);
    }
    if (e.Hash != match->Hash) {
      return Errorf("revision: down hash does not match the applied {}/{}", e.Revision, e.Script);
    }
  }
  if (e.AppliedAt == 0) e.AppliedAt = NowUnixMs();
  return appendAndSaveLocked(std::move(e));
}

Error Journal::RecordManual(Entry e) {
  if (e.Script.empty()) return Error::New("revision: a manual entry needs its statement text");
  if (e.AppliedAt == 0) e.AppliedAt = NowUnixMs();
  e.Revision = 0;
  e.Down = false;
  MutexLock lk(mu_);
  return appendAndSaveLocked(std::move(e));
}

}  // namespace vorn::revision
