// settings.json: one JSON object written with two-space indentation,
//
//   {
//     "durability": "relaxed"
//   }
//
// "durability" is "relaxed" or "strict" and left out when empty.
#include "dbm/settings.h"

#include "fsutil/fsutil.h"

namespace vorn::dbm {

namespace {

struct Settings {
  std::string Durability;
};

void ToJSON(JSONWriter& w, const Settings& s) {
  w.BeginObject();
  if (!s.Durability.empty()) {
    w.Key("durability");
    w.String(s.Durability);
  }
  w.EndObject();
}

Error FromJSON(const nlohmann::json& doc, Settings& s) {
  if (!doc.is_object()) return Error::New("dbm: settings.json: not a JSON object");
  auto it = doc.find("durability");
  if (it != doc.end() && it->is_string()) s.Durability = it->get<std::string>();
  return {};
}

}  // namespace

std::string loadSettings(const std::string& dir) {
  Settings s;
  Error err = fsutil::LoadJSON(dir + "/settings.json", s);
  return err.ok() && s.Durability == "relaxed" ? "relaxed" : "strict";
}

Error saveSettings(const std::string& dir, bool relaxed) {
  return fsutil::SaveJSON(dir + "/settings.json", Settings{relaxed ? "relaxed" : "strict"}, 0644);
}

}  // namespace vorn::dbm
