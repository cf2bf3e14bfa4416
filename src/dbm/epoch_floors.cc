// <root>/sync-epochs.json: one JSON object written with two-space indentation, one member per
// database name in byte order of the names, its value the highest sync epoch (an int64 above
// 0) ever handed out by a database of that name that was dropped:
//
//   {
//     "metrics": 7
//   }
//
// The file exists only once a database with synced tables was dropped. A catalog opened for
// a name in the file hands out epochs above that value only.
#include "dbm/epoch_floors.h"

#include "fsutil/fsutil.h"

namespace vorn::dbm {

namespace {

constexpr std::string_view kFile = "/sync-epochs.json";

struct floorsFile {
  epochFloors floors;
};

void ToJSON(JSONWriter& w, const floorsFile& f) {
  w.BeginObject();
  for (const auto& [name, top] : f.floors) {
    w.Key(name);
    w.Int(top);
  }
  w.EndObject();
}

Error FromJSON(const nlohmann::json& doc, floorsFile& f) {
  if (!doc.is_object()) return Error::New("dbm: sync-epochs.json: not a JSON object");
  for (const auto& [name, v] : doc.items()) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0) {
      return Errorf("dbm: sync-epochs.json: the epoch of {} is not a non-negative integer", Quote(name));
    }
    f.floors[name] = v.get<int64_t>();
  }
  return {};
}

}  // namespace

Result<epochFloors> loadEpochFloors(const std::string& root) {
  floorsFile f;
  Error err = fsutil::LoadJSON(root + std::string(kFile), f);
  if (!err.ok() && !fsutil::IsNotExist(err)) return err;
  return f.floors;
}

Error saveEpochFloors(const std::string& root, const epochFloors& floors) {
  return fsutil::SaveJSON(root + std::string(kFile), floorsFile{floors}, 0644);
}

}  // namespace vorn::dbm
