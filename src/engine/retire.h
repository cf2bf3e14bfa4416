// Internal to the engine: deferred deletion of part files. A part that leaves the registry
// (a drop, retention, a compaction's inputs) may still be listed by read views taken before,
// and a reader holding such a view may not have opened its files yet. Its files are therefore
// handed to a retiredFiles set attached to the view gate of the last view that lists them;
// every older view keeps that gate alive through the chain of gates, so the set is released,
// and the files deleted, once no view that lists the part is left. Until then the part id
// stays reserved: no new part may take it, or the late deletion would take the new files.
//
// The intent is durable before the registry lets the parts go: a retire record in the table's
// directory names them with the identity of their data files, so that a crash while old views
// still hold them finishes their deletion at the next open instead of bringing their rows
// back. data/t<table>/retire-<n>.json (n a decimal sequence number of the store; written
// crash-safely, removed once the files are gone), compact JSON, e.g.
//   {"parts":[{"part":3,"files":[{"name":"pack.seg","ino":1234,"size":5678,
//              "mtime_ns":1700000000000000000}]}],
//    "files":[{"name":"p7/c2.seg","ino":1240,"size":300,"mtime_ns":1700000000000000000}]}
// "parts": whole part directories, each with one "files" entry per pack.seg or c<channel>.seg
// it held; "files": single channel files ("p<part>/c<channel>.seg") of parts that stay. At
// open a part directory is removed only while every data file it holds is one recorded (a
// recorded file already gone counts as removed), and a single file only while it has the
// recorded identity: an id formed again after the deletion names new files that are kept.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "engine/part_ids.h"
#include "fsutil/fsutil.h"

namespace vorn::engine {

class storeImpl;

// The store's side of deferred deletion, shared with every retired set. Once the store is
// closed its directory may be open in another store that forms the same part ids anew, so a
// set let go after Close deletes nothing by path: it only applies its retire records, which
// remove files that still have the recorded identity (as an open does).
struct retireOwner {
  Mutex mu;
  storeImpl* s ABSL_GUARDED_BY(mu) = nullptr;  // null once the store object is gone
  bool closed ABSL_GUARDED_BY(mu) = false;
};

// Files that left the registry; deleted (through the store) when the last holder lets go.
// Holders: the gates of the views that still list them, and the retiring operation until it
// has released the store lock, so that the deletion never runs under the store lock.
struct retiredFiles {
  std::shared_ptr<retireOwner> owner;
  // Whole part directories (table, part): their ids stay reserved until deleted.
  std::vector<std::pair<uint32_t, int64_t>> dirs;
  // Single files of parts that stay registered (a legacy channel file of a dropped channel).
  std::vector<std::string> files;
  // The retire records naming them, removed once they are all gone.
  std::vector<std::string> records;
  // Whole trees removed with them (a restored table's previous directory).
  std::vector<std::string> trees;
  // Tables whose directories a restore moved into such a tree: the part directories and
  // files of those tables named here are no longer at their paths and are left alone.
  Mutex movedMu;
  std::vector<uint32_t> moved ABSL_GUARDED_BY(movedMu);

  retiredFiles() = default;
  retiredFiles(const retiredFiles&) = delete;
  retiredFiles& operator=(const retiredFiles&) = delete;
  ~retiredFiles();
  bool empty() const { return dirs.empty() && files.empty() && trees.empty(); }
};

// One per published read view. A gate keeps every newer gate alive, so files attached to a
// gate outlive every view published up to and including that gate's view.
struct viewGate {
  std::vector<std::shared_ptr<retiredFiles>> sets;  // attached under the store lock
  // The gate of the next view. Atomic because the last holder of an old gate walks the chain
  // on a reader thread while the publisher links a newer gate under the store lock.
  std::atomic<std::shared_ptr<viewGate>> next;
  ~viewGate();
};

// A retire record's file name ("retire-<n>.json").
bool isRetireRecord(std::string_view name);

// The file entries of retire records and of compaction's inputs record:
// {"name":...,"ino":...,"size":...,"mtime_ns":...}.
// A part's data file: pack.seg or c<channel>.seg.
bool isDataFile(std::string_view name);
struct recordedFile {
  std::string name;
  fsutil::FileIdentity id;
};
// Writes the entry of the file at path under name; a missing file writes nothing and sets
// *present to false.
Error writeFileEntry(JSONWriter& w, std::string_view name, const std::string& path, bool* present);
// Parses a list of entries; partFiles: names of a part's data files (pack.seg, c<channel>.seg),
// else "p<part>/c<channel>.seg".
Result<std::vector<recordedFile>> parseFiles(const nlohmann::json& list, const std::string& path, bool partFiles);
// Whether the file at path is the one recorded; a missing file gives false.
bool sameFile(const std::string& path, const fsutil::FileIdentity& want);

}  // namespace vorn::engine
