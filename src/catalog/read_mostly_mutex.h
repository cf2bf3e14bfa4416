// The catalog's locks are the shared read-mostly lock of base.
#pragma once

#include "base/read_mostly_mutex.h"

namespace vorn::catalog {
using ReadMostlyMutex = vorn::ReadMostlyMutex;
}  // namespace vorn::catalog
