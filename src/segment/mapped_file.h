// Read-only, shared, close-on-exec memory mapping of a whole file, for segment and pack readers.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/base.h"

namespace vorn::segment::detail {

struct MappedFile {
  int fd = -1;
  void* addr = nullptr;
  size_t len = 0;
  struct stat st {};
};

// Opens and maps path. A file under minSize is `tooSmall` (returned without mapping);
// operating-system errors are returned as they come.
Result<MappedFile> MapFile(const std::string& path, size_t minSize, const Error& tooSmall);
// Unmaps and closes (each at most once): the unmap error when there is one, else the close error.
Error UnmapFile(int& fd, void*& addr, size_t& len);

}  // namespace vorn::segment::detail
