// Whole-file read-only mappings for the segment and pack readers.
#include "segment/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "fsutil/fsutil.h"

namespace vorn::segment::detail {

Result<MappedFile> MapFile(const std::string& path, size_t minSize, const Error& tooSmall) {
  MappedFile m;
  ASSIGN_OR_RETURN(m.fd, fsutil::OpenFile(path, O_RDONLY));
  if (::fstat(m.fd, &m.st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(m.fd);
    return Error::FromErrno(e, "stat " + path);
  }
  // The sign is tested before the cast, as a negative size would become a huge size_t and pass the
  // minimum.
  if (m.st.st_size < 0 || size_t(m.st.st_size) < minSize) {
    ::close(m.fd);
    return tooSmall;
  }
  m.len = size_t(m.st.st_size);
  m.addr = ::mmap(nullptr, m.len, PROT_READ, MAP_SHARED, m.fd, 0);
  if (m.addr == MAP_FAILED) {
    int e = errno;
    ::close(m.fd);
    return Error::FromErrno(e, "mmap " + path);
  }
  // The descriptor stays open beside the mapping for ReadAt and ReadAhead; the caller releases
  // both through UnmapFile.
  return m;
}

// Resets the caller's variables through the references, so a second call finds nullptr and -1 and
// does nothing.
Error UnmapFile(int& fd, void*& addr, size_t& len) {
  Error err;
  if (addr != nullptr) {
    if (::munmap(addr, len) != 0) err = Error::FromErrno(errno, "munmap");
    addr = nullptr;
    len = 0;
  }
  if (fd >= 0) {
    if (Error cerr = fsutil::CloseFile(fd, "mapped file"); !cerr.ok() && err.ok()) err = cerr;
    fd = -1;
  }
  return err;
}

Error ReadAt(int fd, uint64_t off, size_t n, char* dst, const Error& short_) {
  Error err = fsutil::ReadFullAt(fd, dst, n, int64_t(off), "segment file");
  // An error without an errno is taken as the early end of the file.
  if (err.ok() || err.Errno() != 0) return err;
  return short_;
}

void ReadAhead(int fd, uint64_t off, size_t n) {
  // To posix_fadvise a length of 0 means up to the end of the file, so an empty range is held
  // back.
  if (n > 0) (void)::posix_fadvise(fd, off_t(off), off_t(n), POSIX_FADV_WILLNEED);
}

}  // namespace vorn::segment::detail
