// The node's one file-I/O layer: descriptors opened close-on-exec, reads, writes and fsyncs
// retried on EINTR, directory syncs, creation, listing and removal, file identity; crash-safe
// replacement of durable files and JSON state files; the one fault hook tests install.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json_writer.h"

namespace vorn::fsutil {

// "short write": a write that stored no byte and reported no error.
extern const Error ErrShortWrite;

// open(2) with O_CLOEXEC added, retried on EINTR. Errors read "open <path>: <strerror>".
Result<int> OpenFile(const std::string& path, int flags, mode_t mode = 0);
// Closes fd (not retried: Linux releases the descriptor either way). "close <path>: ...".
Error CloseFile(int fd, std::string_view path);

// Writes all of data, retrying EINTR and continuing after partial writes. A write that
// returns 0 ends with ErrShortWrite. *written (when given) receives the bytes stored, also
// on failure. Errors read "write <path>: <strerror>".
Error WriteAll(int fd, std::string_view data, std::string_view path, size_t* written = nullptr);
// pwrite(2) of all of data at off, with the same rules as WriteAll.
Error WriteAllAt(int fd, std::string_view data, int64_t off, std::string_view path);
// One read(2) retried on EINTR: the bytes read, 0 at the end of the file.
Result<size_t> ReadSome(int fd, char* dst, size_t n, std::string_view path);
// Reads exactly n bytes at off; the end of the file first is an error
// ("read <path>: unexpected end of file").
Error ReadFullAt(int fd, char* dst, size_t n, int64_t off, std::string_view path);
// fsync(2) retried on EINTR. "fsync <path>: ...".
Error Fsync(int fd, std::string_view path);
// ftruncate(2) retried on EINTR. "truncate <path>: ...".
Error Truncate(int fd, int64_t size, std::string_view path);

// The directory part of path: "." for a bare name, "/" for a name in the root; trailing
// slashes of the directory part are dropped ("a//b" gives "a").
std::string DirName(std::string_view path);

// Fsyncs a directory so that the entries created, renamed or removed in it are durable.
Error SyncDir(const std::string& dir);
// SyncDir of the directory holding path.
Error SyncParent(const std::string& path);
// Creates dir and every missing parent (mode for each), fsyncing the parent of every
// directory it creates so that the new entries survive a power loss. Existing directories
// are left as they are; a non-directory in the way is ENOTDIR ("mkdir <path>: ...").
Error MkdirAllSync(const std::string& dir, mode_t mode = 0755);
// Renames from over to, then fsyncs the directory of `to` (and of `from` when it differs).
// A failed rename removes nothing; callers clean up their temporary file.
Error RenameSync(const std::string& from, const std::string& to);
// rename(2) alone, for callers that sync the directory themselves or not at all.
// "rename <from> <to>: ...".
Error Rename(const std::string& from, const std::string& to);
// rename(2) that never replaces: an existing `to` fails with EEXIST and both stay as they
// were. "rename <from> <to>: ...".
Error RenameNoReplace(const std::string& from, const std::string& to);

// link(2), retried on EINTR: to becomes another name of the file from.
// "link <from> <to>: ...".
Error Link(const std::string& from, const std::string& to);

// Creates dir and every missing parent without syncing them, for a writer that syncs the
// directories it touched itself before anything depends on them. "mkdir <dir>: ...".
Error MkdirAll(const std::string& dir, mode_t mode = 0755);
// Removes one file; a missing file is no error. "remove <path>: ...".
Error RemoveFile(const std::string& path);
// Removes an empty directory; a missing one is no error, a non-empty one is (ENOTEMPTY).
// "remove <dir>: ...".
Error RemoveDir(const std::string& dir);
// Removes path with everything below it (symbolic links are removed, not followed); a path
// that does not exist is no error. "remove <path>: ...".
Error RemoveAll(const std::string& path);

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a directory, or a symbolic link to one
};
// The entries of dir but "." and "..", sorted by name. When missing is given, a dir that does
// not exist sets it and gives no entries; otherwise that is an error. "open <dir>: ...",
// "readdir <dir>: ...".
Result<std::vector<DirEntry>> ListDir(const std::string& dir, bool* missing = nullptr);
bool PathExists(const std::string& path);

// What tells one file from another and a changed file from its earlier self: device,
// inode, size and the modification and change times in nanoseconds.
struct FileIdentity {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const FileIdentity& f) {
    return H::combine(std::move(h), f.Dev, f.Ino, f.Size, f.MtimeNs, f.CtimeNs);
  }
};
FileIdentity IdentityOf(const struct stat& st);
// stat(2) of path as an identity; a missing file gives an error for which IsNotExist is true.
Result<FileIdentity> StatIdentity(const std::string& path);

// Fsyncs every regular file under root, then every directory, deepest first.
Error SyncTree(const std::string& root);
// Replaces path whole: path + ".tmp" is written, fsynced, closed, renamed over path, and the
// directory fsynced. Callers serialise writers of one path.
Error WriteFileSync(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file. A missing file gives an error for which IsNotExist is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& err);

// SaveJSON encodes v through an ADL-found `void ToJSON(JSONWriter&, const T&)` with two-space
// indentation and writes it with WriteFileSync. A value JSON cannot hold (NaN, infinities) is
// an error returned before any file is touched.
template <class T>
Error SaveJSON(const std::string& path, const T& v, mode_t mode) {
  JSONWriter w(2);
  ToJSON(w, v);
  RETURN_IF_ERROR(w.Err());
  return WriteFileSync(path, w.str(), mode);
}

// Parses a JSON text; a syntax error becomes an Error naming `what`.
Result<nlohmann::json> ParseJSON(std::string_view text, std::string_view what);

// LoadJSON reads and parses path, then decodes through an ADL-found
// `Error FromJSON(const nlohmann::json&, T&)`.
template <class T>
Error LoadJSON(const std::string& path, T& target) {
  ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  ASSIGN_OR_RETURN(nlohmann::json doc, ParseJSON(text, path));
  return FromJSON(doc, target);
}

// ---- Fault injection (tests only)

// The operations of the layer that a fault hook sees.
enum class Op { Open, Read, Write, Fsync, Truncate, Rename, Unlink, Mkdir, Rmdir, Link };
std::string_view OpName(Op op);

// A fault hook's decision about one operation. Empty: the operation runs. Errno: it fails as
// the system call would have, with the layer's usual message (EINTR is retried like a real
// interruption, and the hook is asked again). Err: the operation returns this error as it is.
struct Fault {
  int Errno = 0;
  Error Err;
  static Fault Sys(int errnum) { return Fault{errnum, Error()}; }
  static Fault With(Error err) { return Fault{0, std::move(err)}; }
};

// Asked before every operation of the layer with the path it acts on (a rename's source). It
// runs on the thread doing the I/O, possibly on several at once, and may block.
using FaultHook = std::function<Fault(Op op, std::string_view path)>;

// Installs hook for the whole process (an empty one removes it). A call that already took
// the previous hook may still run it. With no hook installed an operation pays one relaxed
// atomic load.
void SetFaultHook(FaultHook hook);

// Installs a hook while alive. One at a time per process.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook) { SetFaultHook(std::move(hook)); }
  ~ScopedFaultHook() { SetFaultHook(nullptr); }
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

}  // namespace vorn::fsutil
