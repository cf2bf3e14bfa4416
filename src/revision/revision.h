// One database's revision journal (revisions.json): the ordered record of migration scripts
// applied and rolled back, and of schema changes made outside a migration. It refuses to
// apply a revision already applied and to roll back one that is not applied or whose hash
// differs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"

namespace vorn::revision {

struct Entry {
  int Revision = 0;     // from 1; 0 for manual entries
  std::string Script;   // the script's name, or a manual entry's statement text
  std::string Hash;     // as the client gave it
  bool Down = false;    // a rollback
  std::string Note;
  int64_t AppliedAt = 0;  // Unix milliseconds
  std::string AppliedBy;
};

class Journal {
 public:
  // Reads path; a missing file is an empty journal. A read error is returned unchanged, a
  // decoding error as "revision: <reason>".
  static Result<std::unique_ptr<Journal>> Load(std::string path);

  // Every entry in recorded order.
  std::vector<Entry> List() const;
  // Records an apply (Down false) or a rollback (Down true) of a migration revision and
  // saves the journal. When the save fails the entry is not kept and the error is returned.
  Error Record(Entry e);
  // Records a schema change made outside a migration (revision 0) and saves the journal,
  // with the same rule on a failed save.
  Error RecordManual(Entry e);

  explicit Journal(std::string path) : path_(std::move(path)) {}

 private:
  Error appendAndSaveLocked(Entry e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  const std::string path_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vorn::revision
