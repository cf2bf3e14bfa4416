// <root>/sync-epochs.json and <root>/rev-floors.json: each one JSON object written with
// two-space indentation, one member per database name in byte order of the names, its value
// a non-negative int64:
//
//   {
//     "metrics": 7
//   }
//
// In sync-epochs.json the value is the highest sync epoch ever handed out by a database of
// that name that was dropped; a catalog opened for the name hands out epochs above it only.
// In rev-floors.json it is one above the highest row revision any rows table of a dropped
// database of that name handed out; a rows table made later in a database of the name starts
// its revisions above it, with its vacuum horizon there. Each file exists only once such a
// database was dropped.
#include "dbm/epoch_floors.h"

#include "fsutil/fsutil.h"

namespace vorn::dbm {

namespace {

constexpr std::string_view kEpochFile = "sync-epochs.json";
constexpr std::string_view kRevFile = "rev-floors.json";

struct floorsFile {
  std::string_view file, what;
  std::map<std::string, int64_t> floors;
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
  if (!doc.is_object()) return Errorf("dbm: {}: not a JSON object", f.file);
  for (const auto& [name, v] : doc.items()) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0) {
      return Errorf("dbm: {}: the {} of {} is not a non-negative integer", f.file, f.what, Quote(name));
    }
    f.floors[name] = v.get<int64_t>();
  }
  return {};
}

Result<std::map<std::string, int64_t>> load(const std::string& root, std::string_view file, std::string_view what) {
  floorsFile f{file, what, {}};
  Error err = fsutil::LoadJSON(fmt::format("{}/{}", root, file), f);
  if (!err.ok() && !fsutil::IsNotExist(err)) return err;
  return std::move(f.floors);
}

Error save(const std::string& root, std::string_view file, const std::map<std::string, int64_t>& floors) {
  return fsutil::SaveJSON(fmt::format("{}/{}", root, file), floorsFile{file, {}, floors}, 0644);
}

}  // namespace

Result<epochFloors> loadEpochFloors(const std::string& root) { return load(root, kEpochFile, "epoch"); }
Error saveEpochFloors(const std::string& root, const epochFloors& floors) { return save(root, kEpochFile, floors); }

Result<revFloors> loadRevFloors(const std::string& root) { return load(root, kRevFile, "revision floor"); }
Error saveRevFloors(const std::string& root, const revFloors& floors) { return save(root, kRevFile, floors); }

}  // namespace vorn::dbm
