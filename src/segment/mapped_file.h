// Read-only, shared, close-on-exec memory mapping of a whole file, for segment and pack readers,
// and the exact reads they use for the parts of the file they parse and the blocks they decode.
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

// Reads n bytes at off into dst. Operating-system errors are returned as they come; the end of
// the file before n bytes (a file shorter than its own offsets say) is `short_`.
Error ReadAt(int fd, uint64_t off, size_t n, char* dst, const Error& short_);
// Asks the kernel to start reading [off, off + n) into the page cache; a hint only. Used to
// have two distant reads in flight at once.
void ReadAhead(int fd, uint64_t off, size_t n);

}  // namespace vorn::segment::detail
