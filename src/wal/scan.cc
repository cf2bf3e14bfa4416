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
//
// A tail of nothing but zero bytes from a frame boundary to the end of the file is a torn
// tail as well (file systems may show a file extended by space never written after a power
// loss): it is cut at the end of the last committed batch, with one warning naming the file
// and the bytes cut. Zero bytes followed by anything else are read as frames, eight zero bytes
// being an empty payload, so that data behind them is never dropped silently.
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
// offset from `from` on. The caller's frame overran the file, so the tail is shorter than
// 8 + maxFrame bytes: it is read whole, and every candidate's checksum is derived from CRCs
// of prefixes of the tail (kept every kCheckpoint bytes) in constant time, instead of a pass
// over each candidate's payload, which made the search quadratic in the tail's size.
Result<bool> recoverableFrameFrom(int fd, const std::string& path, int64_t from, int64_t size) {
  if (size - from < int64_t(frameHeaderSize)) return false;
  const size_t n = size_t(size - from);
  std::string tail;
  tail.resize(n);
  RETURN_IF_ERROR(fsutil::ReadFullAt(fd, tail.data(), n, from, path));
  const char* t = tail.data();

  constexpr size_t kCheckpoint = 256;
  std::vector<uint32_t> checkpoints(n / kCheckpoint + 1);  // [k]: CRC of t[0, k * kCheckpoint)
  for (size_t k = 1; k < checkpoints.size(); k++) {
    checkpoints[k] = Crc32cExtend(checkpoints[k - 1], t + (k - 1) * kCheckpoint, kCheckpoint);
  }
  auto prefixCrc = [&](size_t end) {
    size_t k = end / kCheckpoint;
    return Crc32cExtend(checkpoints[k], t + k * kCheckpoint, end - k * kCheckpoint);
  };

  for (size_t p = 0; p + frameHeaderSize <= n; p++) {
    const uint32_t length = LoadU32(t + p) & ~contFlag;
    if (length < 1 || length > maxFrame || p + frameHeaderSize + length > n) continue;
    const size_t at = p + frameHeaderSize;
    const uint32_t crc = length <= 2 * kCheckpoint
                             ? Crc32cExtend(0, t + at, length)
                             : prefixCrc(at + length) ^ Crc32cCombine(prefixCrc(at), 0, length);
    if (crc == LoadU32(t + p + 4)) return true;
  }
  return false;
}

// The offset of the first byte other than zero in [from, size), or size when there is none.
// Reads by position, so the sequential read position is left alone.
Result<int64_t> firstNonZero(int fd, const std::string& path, int64_t from, int64_t size) {
  constexpr int64_t kChunk = 64 * 1024;
  std::string buf;
  for (int64_t at = from; at < size; at += kChunk) {
    buf.resize(size_t(std::min(kChunk, size - at)));
    RETURN_IF_ERROR(fsutil::ReadFullAt(fd, buf.data(), buf.size(), at, path));
    size_t i = buf.find_first_not_of('\0');
    if (i != std::string::npos) return at + int64_t(i);
  }
  return size;
}

}  // namespace

Result<int64_t> scanLog(int fd, const std::string& path,
                        const std::function<Error(std::string payload)>& replay,
                        const std::function<void(std::string_view line)>& warn) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::FromErrno(errno, "stat " + path);
  const int64_t size = st.st_size;
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::FromErrno(errno, "seek " + path);

  bufferedReader in(fd, path);
  int64_t off = 0;    // start of the next frame
  int64_t valid = 0;  // end of the last committed batch
  std::vector<std::string> open;  // payloads of the batch whose last frame is still to come
  std::string scratch;            // payload buffer when nobody keeps the payloads
  int64_t nonZeroAt = -1;         // a byte other than zero is known to lie here (or -1)
  while (size - off >= int64_t(frameHeaderSize)) {
    char header[frameHeaderSize];
    RETURN_IF_ERROR(in.ReadFull(header, sizeof(header)));
    const uint32_t word = LoadU32(header);
    const uint32_t crc = LoadU32(header + 4);
    const uint32_t length = word & ~contFlag;
    if (word == 0 && crc == 0 && nonZeroAt < off) {
      // Eight zero bytes are an empty frame, unless nothing but zeros follows: then they are
      // space a power loss left unwritten behind the last frame, a torn tail.
      ASSIGN_OR_RETURN(nonZeroAt, firstNonZero(fd, path, off + int64_t(frameHeaderSize), size));
      if (nonZeroAt == size) {
        if (warn) {
          warn(fmt::format("wal: {}: cut {} bytes at offset {}: nothing but zero bytes follows "
                           "the last committed frame",
                           path, size - valid, valid));
        }
        return valid;
      }
    }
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
