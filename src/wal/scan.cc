// Replay of a log file: reads the frames from offset 0, hands the payloads of every committed
// batch to the callback and finds where the last committed batch ends.
//
// The file is a sequence of frames from offset 0, with no file header. One frame:
//
//   offset  width   field
//   0       4       length word, u32 little-endian: bits 0..30 the payload length (0 to
//                   67108864); bit 31 (contFlag) set on every frame of a batch but its last
//   4       4       CRC-32C of the payload bytes, u32 little-endian
//   8       length  the payload
//
// A batch is committed once its last frame (bit 31 clear) is present in full with a matching
// checksum. Example: the batch "ab", "c" is 02 00 00 80 36 29 a2 e2 61 62 01 00 00 00 c7 33
// eb 20 63. Eight zero bytes are a complete frame with an empty payload.
//
// A frame whose length runs past the end of the file is a torn tail and is cut off, unless a
// checksummed frame of at least one byte starts at some later offset: then the length itself
// was damaged and committed batches would be lost, so the open fails instead.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fsutil/fsutil.h"
#include "wal/log_file.h"

namespace vorn::wal::detail {
namespace {

// Sequential reads through a 4096-byte buffer; large reads go straight to the destination.
class bufferedReader {
 public:
  bufferedReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  Error ReadFull(char* dst, size_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        if (n >= sizeof(buf_)) {
          ASSIGN_OR_RETURN(size_t k, readSome(dst, n));
          dst += k;
          n -= k;
          continue;
        }
        ASSIGN_OR_RETURN(size_t k, readSome(buf_, sizeof(buf_)));
        pos_ = 0;
        len_ = k;
      }
      size_t k = std::min(n, len_ - pos_);
      std::copy_n(buf_ + pos_, k, dst);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return Error();
  }

 private:
  // At least one byte; the end of the file here means the file shrank under the scan.
  Result<size_t> readSome(char* dst, size_t n) {
    ASSIGN_OR_RETURN(size_t k, fsutil::ReadSome(fd_, dst, n, path_));
    if (k == 0) return Errorf("read {}: unexpected end of file", path_);
    return k;
  }

  int fd_;
  const std::string& path_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Whether a frame with a payload of at least one byte and a matching checksum starts at any
// offset from `from` on. Reads by position through a window, so the sequential read position
// is left alone.
Result<bool> recoverableFrameFrom(int fd, const std::string& path, int64_t from, int64_t size) {
  constexpr int64_t kWindow = 64 * 1024;
  std::string window;
  int64_t wOff = 0;
  std::string payload;
  for (int64_t p = from; p + int64_t(frameHeaderSize) <= size; p++) {
    if (p < wOff || p + int64_t(frameHeaderSize) > wOff + int64_t(window.size())) {
      wOff = p;
      window.resize(size_t(std::min(kWindow, size - p)));
      RETURN_IF_ERROR(fsutil::ReadFullAt(fd, window.data(), window.size(), p, path));
    }
    const char* h = window.data() + (p - wOff);
    uint32_t length = LoadU32(h) & ~contFlag;
    uint32_t crc = LoadU32(h + 4);
    if (length < 1 || length > maxFrame || p + int64_t(frameHeaderSize) + length > size) continue;
    int64_t at = p + int64_t(frameHeaderSize);
    std::string_view body;
    if (at + length <= wOff + int64_t(window.size())) {
      body = std::string_view(window).substr(size_t(at - wOff), length);
    } else {
      payload.resize(length);
      RETURN_IF_ERROR(fsutil::ReadFullAt(fd, payload.data(), length, at, path));
      body = payload;
    }
    if (Crc32c(body) == crc) return true;
  }
  return false;
}

}  // namespace

Result<int64_t> scanLog(int fd, const std::string& path,
                        const std::function<Error(std::string payload)>& replay) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat " + path);
  const int64_t size = st.st_size;
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::FromErrno(errno, "seek " + path);

  bufferedReader in(fd, path);
  int64_t off = 0;    // start of the next frame
  int64_t valid = 0;  // end of the last committed batch
  std::vector<std::string> open;  // payloads of the batch whose last frame is still to come
  std::string scratch;            // payload buffer when nobody keeps the payloads
  while (size - off >= int64_t(frameHeaderSize)) {
    char header[frameHeaderSize];
    RETURN_IF_ERROR(in.ReadFull(header, sizeof(header)));
    const uint32_t word = LoadU32(header);
    const uint32_t crc = LoadU32(header + 4);
    const uint32_t length = word & ~contFlag;
    if (length > maxFrame) {
      return Wrapf(ErrCorrupt, "{}: length field at offset {}", ErrCorrupt.message(), off);
    }
    const int64_t end = off + int64_t(frameHeaderSize) + length;
    if (end > size) {
      ASSIGN_OR_RETURN(bool follows, recoverableFrameFrom(fd, path, off + 1, size));
      if (follows) {
        return Wrapf(ErrCorrupt, "{}: length at offset {} overruns the file but committed frames follow",
                     ErrCorrupt.message(), off);
      }
      return valid;
    }
    // The length is now known to fit in the file, so the buffer never exceeds what is there.
    std::string payload;
    std::string& body = replay ? payload : scratch;
    body.resize(length);
    RETURN_IF_ERROR(in.ReadFull(body.data(), length));
    if (Crc32c(body) != crc) {
      return Wrapf(ErrCorrupt, "{} at offset {}", ErrCorrupt.message(), off);
    }
    if (replay) open.push_back(std::move(payload));
    if ((word & contFlag) == 0) {
      for (std::string& p : open) RETURN_IF_ERROR(replay(std::move(p)));
      open.clear();
      valid = end;
    }
    off = end;
  }
  return valid;
}

}  // namespace vorn::wal::detail
