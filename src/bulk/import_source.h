// Internal to bulk: where an import reads its extract from. A file on the node (never one
// inside the data root) or an HTTP(S) URL fetched with time limits, through a 1 MiB buffer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/base.h"
#include "bulk/paths.h"
#include "osmpbf/osmpbf.h"

namespace vorn::bulk {

// An open source: its stream (buffered) and its size, 0 when not known.
struct importSource {
  std::unique_ptr<osmpbf::Source> stream;
  int64_t size = 0;
};

// The time limits of a URL source.
struct fetchLimits {
  long connectSeconds = 10;
  long stallSeconds = 60;  // a transfer that receives no byte for this long fails
};

// Opens src: "http://" and "https://" (exact case) are fetched, every other text is a path.
// canceled is polled while a transfer waits, and aborts it. Errors: "sql: import source: ...".
vorn::Result<importSource> openImportSource(const std::string& src, const guardedPaths& guard,
                                            const std::function<bool()>& canceled, const fetchLimits& limits = {});

bool isURLSource(std::string_view src);

}  // namespace vorn::bulk
