// The control group memory search with its file-system root and file reader handed in, so
// that tests can run it over a directory tree made for the purpose.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/base.h"

namespace vorn::config::detail {

using ReadFileFn = std::function<Result<std::string>(const std::string& path)>;

// CgroupMemoryLimit with every path joined under root ("/" in the running node) and every
// file read through read.
std::optional<int64_t> cgroupMemoryLimit(const std::string& root, const ReadFileFn& read);

}  // namespace vorn::config::detail
