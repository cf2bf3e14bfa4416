// <root>/sync-epochs.json: per database name, the highest sync epoch of the databases dropped
// under that name, so that a database created again never repeats one of their epochs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/base.h"

namespace vorn::dbm {

using epochFloors = std::map<std::string, int64_t>;

// A missing file gives no floors; an unreadable or malformed one is an error.
Result<epochFloors> loadEpochFloors(const std::string& root);
// Writes the file crash-safely (mode 0644).
Error saveEpochFloors(const std::string& root, const epochFloors& floors);

}  // namespace vorn::dbm
