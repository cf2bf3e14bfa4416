// The durable key -> row id map of one unique constraint: immutable sorted run files and
// the Index that keeps committed changes in an in-memory delta, flushes it into runs and
// merges runs so that their number stays bounded.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"

namespace vorn::uniqidx {

// Every structural, length or checksum fault of a run file wraps this.
inline const Error ErrCorrupt = Error::Sentinel("uniqidx: run is corrupt");
inline const Error ErrNothingToMerge = Error::Sentinel("uniqidx: nothing to merge");
inline const Error ErrClosed = Error::Sentinel("uniqidx: index is closed");

inline constexpr int64_t DefaultFlushBytes = 4194304;
inline constexpr int DefaultMaxRuns = 8;

// Keys and row ids are plain byte strings ordered by unsigned byte-wise comparison; a key is
// the folded form of a constraint's column values and a row id is the owning row's id. An
// empty row id is a tombstone: the key was released.
//
// Folding: each value of the constraint, in column order, is framed as its 4-byte
// little-endian length and its bytes, so ("ab","c") and ("a","bc") stay apart; with `ci`
// set, bytes 'A'..'Z' become lowercase first (nothing else changes).
void AppendKeyPart(std::string& key, std::string_view text, bool ci);
std::string FoldKey(std::span<const std::string_view> texts, bool ci);

// The 64-bit FNV-1a hash of a key: the Bloom filters' probes (run files store filters of
// this hash, so it never changes).
uint64_t KeyHash(std::string_view key);

// A string-keyed hash map that can be probed with a std::string_view. The maps hash with
// abseil's hash, several times cheaper than the byte-at-a-time FNV-1a on keys of a few
// dozen bytes; a lookup computes KeyHash once, only for the runs.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
// key -> row id (empty = tombstone): a delta, or one write's staged changes.
using KeyMap = absl::flat_hash_map<std::string, std::string, StringHash, StringEq>;

// ---- run files -------------------------------------------------------------------------

struct Entry {
  std::string Key;
  std::string Entity;  // empty = tombstone
  bool operator==(const Entry&) const = default;
};

// What one run says about one key.
enum class State : uint8_t { Absent = 0, Present = 1, Tombstone = 2 };

struct Meta {
  uint64_t Entries = 0;     // tombstones included
  uint64_t Tombstones = 0;
  int64_t Watermark = 0;    // highest row revision whose key changes the run holds
  std::vector<uint64_t> Inputs;  // runs a merge consumed, newest first; empty otherwise
  uint32_t Blocks = 0;
};

struct RunHit {
  State state = State::Absent;
  std::string Entity;
};

// Writes a complete run at path (through path + ".tmp", fsync, rename, directory fsync).
// The entries must be sorted by key with no key twice.
Result<Meta> WriteRun(const std::string& path, std::span<const Entry> entries, int64_t watermark,
                      std::span<const uint64_t> inputs);

// How an open run reads its blocks: from a mapping of the file, or with positioned reads (as
// it also does when the file cannot be mapped).
enum class RunAccess : uint8_t { Mapped, PositionedReads };

// One open run file. The block index and the Bloom filter are resident; the blocks are read
// from a read-only mapping of the file (positioned reads where it cannot be mapped), so any
// number of tasks may read one run at once and a lookup makes no system call.
class Run {
 public:
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  const std::string& path() const { return path_; }
  uint64_t seq() const { return seq_; }
  const Meta& meta() const { return meta_; }
  size_t NumBlocks() const { return blocks_.size(); }
  // Resident bytes: the Bloom filter plus, per block, its first key and 24.
  int64_t Resident() const { return resident_; }
  // The file's size, 0 when it cannot be taken.
  int64_t FileSize() const;

  // What this run says about key. A Bloom negative or a key below the first block reads
  // nothing from the file.
  Result<RunHit> Lookup(std::string_view key) const;
  // The same for a key whose KeyHash the caller already has, so that one hash serves every
  // run of an index.
  Result<RunHit> LookupHashed(std::string_view key, uint64_t hash) const;
  // Starts loading the cache lines of the filter's first probes of a hash.
  void PrefetchProbes(uint64_t hash) const;
  // The entries of block i (below NumBlocks()), in key order.
  Result<std::vector<Entry>> ReadBlock(size_t i) const;
  Error Close();

 private:
  friend Result<std::unique_ptr<Run>> OpenRun(const std::string& path, uint64_t seq, RunAccess access);
  friend class blockCursor;
  struct blockRef {
    std::string first;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t count = 0;
  };
  Run() = default;
  // Reads block i's body into buf after checking its header and checksum. With `trusted`, a
  // block whose checksum matched once in this process is not summed again (lookups); merges
  // always check, so that no corrupted block is copied under a fresh checksum.
  Error readBody(size_t i, std::string& buf, bool trusted) const;
  // Block i whole (its 12-byte header, then the body) after the same checks: a view into the
  // mapping, or into buf when the file is not mapped.
  Result<std::string_view> blockBytes(size_t i, std::string& buf, bool trusted) const;
  // Checks block i's header against the index and, unless trusted and checked before, its
  // checksum.
  Error checkBlock(size_t i, std::string_view block, bool trusted) const;

  std::string path_;
  uint64_t seq_ = 0;
  int fd_ = -1;
  const char* map_ = nullptr;  // the whole file, read-only; null when not mapped
  size_t mapLen_ = 0;
  uint64_t indexPos_ = 0;
  std::vector<blockRef> blocks_;
  std::unique_ptr<std::atomic<bool>[]> verified_;  // per block: its checksum matched once
  std::string bloom_;
  Meta meta_;
  int64_t resident_ = 0;
};

// Opens and checks a run file and loads its block index, Bloom filter and meta section.
Result<std::unique_ptr<Run>> OpenRun(const std::string& path, uint64_t seq, RunAccess access = RunAccess::Mapped);

// Writes the k-way merge of runs (newest first) to a new run at path: for every key the
// newest entry decides; with base set (the inputs are all runs of their index) tombstones
// are dropped. The result's Inputs name the runs' sequence numbers in the order given.
Result<Meta> MergeRuns(const std::string& path, std::span<const Run* const> runs, bool base);

// ---- the index of one constraint -------------------------------------------------------

// Where Index::Lookup found a key.
enum class Source : uint8_t { FromNowhere = 0, FromDelta = 1, FromRun = 2 };

struct Found {
  std::string Entity;  // empty when not found
  Source Src = Source::FromNowhere;
};

// Run files are named r<seq>.uix in the index directory. Every run in front of another in
// memory (newer) has the larger number, so a reopened index, which orders its runs by
// descending number, consults them in the order the live one did.
class Index {
 public:
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  const std::string& dir() const { return dir_; }
  // Number of open runs.
  int Runs() const;
  // The sequence numbers of the open runs, newest first.
  std::vector<uint64_t> RunSeqs() const;

  // The row id that owns key: the delta, then the delta being flushed, then the runs newest
  // first; the first layer that knows the key decides, a tombstone meaning not found.
  Result<Found> Lookup(std::string_view key) const;
  // Lookup that fails with ErrClosed once the index is closed (its runs no longer answer), so
  // that a caller holding no lock of its owner's notices an index closed under it.
  Result<Found> LookupOpen(std::string_view key) const;
  // Merges committed changes (empty row id = release) into the delta; rev raises the
  // highest applied revision.
  void Apply(const KeyMap& changes, int64_t rev);
  // The same, taking the changes' strings over instead of copying them.
  void Apply(KeyMap&& changes, int64_t rev);
  void Apply(std::string_view key, std::string_view entity, int64_t rev);
  // Accounted memory: the deltas and every run's resident size.
  int64_t Resident() const;
  // The delta holds at least flushBytes, is not empty and no flush is running.
  bool NeedsFlush(int64_t flushBytes) const;

  // Writes the delta as a new run. Returns false without error when closed, when another
  // flush is running or when the delta is empty. On failure every change is kept (merged
  // back into the delta, changes applied since the freeze winning).
  Result<bool> Flush(int64_t watermark);
  // Flushes until the delta is empty and no flush is running.
  Error FlushAll();
  // Replaces every run and the delta by one run holding entries (sorted, no key twice).
  // Only for an index nothing else reaches yet; must not overlap a compaction.
  Error Bulk(std::span<const Entry> entries, int64_t watermark);
  // Merges the newest runs into one when there are more than maxRuns. Returns false
  // without error when closed, when another compaction is running or when there are not
  // enough runs. A flush that froze its delta before the compaction started is waited for.
  Result<bool> Compact(int maxRuns);
  // Closes every run file. Lookup and Apply keep working on the deltas; flushes and
  // compactions do nothing afterwards.
  Error Close();
  // Close, then waits until no flush or compaction is writing: afterwards nothing more is
  // written into the directory, so it can be opened again or removed.
  Error CloseAndWait();

 private:
  friend Result<std::unique_ptr<Index>> Open(const std::string& dir);
  explicit Index(std::string dir) : dir_(std::move(dir)) {}
  std::string runPath(uint64_t seq) const;
  void mergeBackLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Result<Found> lookupLocked(std::string_view key, uint64_t hash) const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  const std::string dir_;
  // Shared by lookups, which many readers of one table make at once; exclusive otherwise.
  mutable SharedMutex mu_;
  std::condition_variable_any flushDone_;  // signalled when a flush ends or the index closes
  KeyMap delta_ ABSL_GUARDED_BY(mu_);
  int64_t deltaBytes_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t deltaMax_ ABSL_GUARDED_BY(mu_) = 0;
  // The former delta while a flush writes it. Written only by the flush that owns it (under
  // mu_ at the freeze and after the write); read by that flush without mu_ and by lookups.
  KeyMap frozen_;
  int64_t frozenBytes_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t frozenMax_ ABSL_GUARDED_BY(mu_) = 0;
  bool flushing_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t flushSeq_ ABSL_GUARDED_BY(mu_) = 0;  // the number of the running or last flush
  bool compacting_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Run>> runs_ ABSL_GUARDED_BY(mu_);  // newest first
  uint64_t nextSeq_ ABSL_GUARDED_BY(mu_) = 1;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// Creates dir if needed, removes leftover temporary files, deletes runs that a merge whose
// output exists has consumed, and opens the remaining runs. It fills an index no other
// thread sees yet, without its lock.
Result<std::unique_ptr<Index>> Open(const std::string& dir) ABSL_NO_THREAD_SAFETY_ANALYSIS;
// Deletes an index directory and everything in it.
Error Remove(const std::string& dir);

}  // namespace vorn::uniqidx
