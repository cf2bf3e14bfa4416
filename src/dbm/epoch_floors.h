// Floors the data root keeps per database name, so that a database created again under a
// dropped one's name never repeats what the dropped one handed out: <root>/sync-epochs.json
// (the highest sync epoch) and <root>/rev-floors.json (the rows tables' revision horizon).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/base.h"

namespace vorn::dbm {

using epochFloors = std::map<std::string, int64_t>;
using revFloors = std::map<std::string, int64_t>;

// A missing file gives no floors; an unreadable or malformed one is an error.
Result<epochFloors> loadEpochFloors(const std::string& root);
// Writes the file crash-safely (mode 0644).
Error saveEpochFloors(const std::string& root, const epochFloors& floors);

// The same for rev-floors.json.
Result<revFloors> loadRevFloors(const std::string& root);
Error saveRevFloors(const std::string& root, const revFloors& floors);

}  // namespace vorn::dbm
