// The in-memory state behind a database's unique constraints and side indexes: one unique
// state per rows table with an index per constraint, the ordered (value, row id) trees of
// text columns and the row revision index of the rows sync feed.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/str_hash.h"
#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "uniqidx/uniqidx.h"

namespace vorn::dbm::detail {

// ---- unique constraints

// True (and the merge is then run when the thread's fold hold is released) when the calling
// thread holds a fold barrier: the store's Options::PutOffWriterMerge.
bool putOffWriterMerge();

struct uniqCons {
  std::string name;
  std::vector<uint32_t> chans;  // constraint column order
  std::vector<std::string> cols;
  bool ci = false;
  std::shared_ptr<uniqidx::Index> ix;
};

// One table's unique-index state. The table lock orders its users: writers hold the
// table's exclusive lock from Enroll to Commit; mu comes after it and before an index's own
// mutex. cons, tab, delCh and hasDel are written under mu before seeded is set and never
// change afterwards, so staging reads them without mu.
struct uniqIndex {
  Mutex mu;
  bool seeded ABSL_GUARDED_BY(mu) = false;
  std::string broken ABSL_GUARDED_BY(mu);  // why the state cannot be used; empty when it can
  bool gone ABSL_GUARDED_BY(mu) = false;   // evicted or reset: users take the map's new state
  int64_t seedN ABSL_GUARDED_BY(mu) = 0;
  std::vector<uniqCons> cons;
  catalog::Table tab;
  uint32_t delCh = 0;
  bool hasDel = false;
  std::atomic<int64_t> lastUse{0};  // Unix ns of the last use
  std::atomic<int> pins{0};         // enrolled UniqueTxns not yet committed or dropped

  void touch();
};

// ---- ordered text indexes

// An AVL tree of (value, id) pairs whose nodes live in one vector (freed slots are reused),
// so that a maintained index does not allocate a node per write.
class textTree {
 public:
  static constexpr int32_t kNone = -1;
  struct node {
    OrderedRow row;
    int32_t left = kNone;
    int32_t right = kNone;
    int32_t height = 1;
  };

  void insert(std::string_view value, std::string_view id);
  void erase(std::string_view value, std::string_view id);
  // Replaces the whole tree by one balanced tree of rows (any order; an equal pair is kept
  // once): what inserting them one by one would hold, built in one sort.
  void assign(std::vector<OrderedRow> rows);
  // Replaces the whole tree by n pairs that next(row) writes over row in strictly ascending
  // (value, id) order, linked balanced without a sort or a copy. When next answers false the
  // tree is left empty and so is the answer.
  template <class F>
  bool fillSorted(size_t n, F&& next) {
    nodes_.clear();
    free_.clear();
    root_ = kNone;
    size_ = 0;
    nodes_.resize(n);
    for (size_t i = 0; i < n; i++) {
      if (!next(nodes_[i].row)) {
        nodes_.clear();
        return false;
      }
    }
    size_ = n;
    root_ = link(0, n);
    return true;
  }
  size_t size() const { return size_; }
  int32_t root() const { return root_; }
  const node& at(int32_t i) const { return nodes_[size_t(i)]; }
  // f(row) for every pair of the tree, in (value, id) order.
  template <class F>
  void forEach(F&& f) const {
    std::vector<int32_t> up;
    for (int32_t n = root_; n != kNone || !up.empty();) {
      if (n != kNone) {
        up.push_back(n);
        n = nodes_[size_t(n)].left;
        continue;
      }
      n = up.back();
      up.pop_back();
      f(nodes_[size_t(n)].row);
      n = nodes_[size_t(n)].right;
    }
  }

 private:
  int32_t heightOf(int32_t n) const { return n == kNone ? 0 : nodes_[size_t(n)].height; }
  void fix(int32_t n);
  int32_t rotateLeft(int32_t n);
  int32_t rotateRight(int32_t n);
  int32_t rebalance(int32_t n);
  int32_t insertAt(int32_t n, std::string_view value, std::string_view id, int32_t fresh);
  int32_t eraseAt(int32_t n, std::string_view value, std::string_view id);
  int32_t alloc(std::string_view value, std::string_view id);
  // Links the sorted nodes [lo, hi) into a balanced subtree; its root.
  int32_t link(size_t lo, size_t hi);

  std::vector<node> nodes_;
  std::vector<int32_t> free_;
  int32_t root_ = kNone;
  size_t size_ = 0;
};

class orderedFileMap;

// One column's tree and its row id -> value map, which writes need to find a row's old pair.
// The map is filled from the tree after the build, on a thread of its own, so that the first
// ordered read does not wait for it; a write that comes first fills it itself. The tree
// changes only with both orderedRows::mu and idMu held (in that order), so the filling
// thread, which holds idMu, reads it beside the pages' walks without mu.
struct orderedText {
  textTree tree;
  Mutex idMu;
  // The highest v_rev the tree has taken in: the table's stored revision top when it was
  // built, raised by every commit applied since. A saved index is good while the table's
  // stored top still equals it.
  int64_t revTop ABSL_GUARDED_BY(idMu) = 0;
  bool dirty ABSL_GUARDED_BY(idMu) = false;  // changed since it was loaded or last saved
  bool idsReady ABSL_GUARDED_BY(idMu) = false;
  // A saved index the tree is being filled from: until the filling thread sets treeReady,
  // pages are read from the file. Set before the index is shared; the filling thread drops it
  // under orderedRows::mu once the tree is ready, so a page reading it holds that mutex.
  std::unique_ptr<orderedFileMap> file;
  std::atomic<bool> treeReady{true};
  absl::flat_hash_map<std::string, std::string, StringHash, StringEq> byID ABSL_GUARDED_BY(idMu);

  // Fills the tree from the saved file when that is not done yet (ordered_file.cc).
  void fillTreeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(idMu);
  void fillIDsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(idMu) {
    fillTreeLocked();
    if (idsReady) return;
    byID.reserve(tree.size());
    // Runs within this call, under idMu; the lock analysis does not follow it into the lambda.
    tree.forEach([this](const OrderedRow& r) ABSL_NO_THREAD_SAFETY_ANALYSIS { byID.insert_or_assign(r.ID, r.Value); });
    idsReady = true;
  }
  ~orderedText();  // beside orderedFileMap's definition
  std::jthread idFiller;  // last: joined before the members it reads go
};

struct orderedRows {
  Mutex mu;  // held across a build and a walk
  uint32_t del ABSL_GUARDED_BY(mu) = 0;  // the v_deleted column, 0 when none
  uint32_t rev ABSL_GUARDED_BY(mu) = 0;  // the v_rev column, 0 when none
  absl::flat_hash_map<uint32_t, std::unique_ptr<orderedText>> columns ABSL_GUARDED_BY(mu);  // built only
};

// The saved form of one column's ordered index (ordered_file.cc): <db>/ordered/t<table>.c<column>.
inline constexpr uint8_t kOrderedFileVersion = 1;
struct orderedStamp {
  uint32_t table = 0;
  uint32_t column = 0;
  uint32_t del = 0;  // the v_deleted column the index was built with, 0 when none
  int64_t revTop = 0;
  friend bool operator==(const orderedStamp&, const orderedStamp&) = default;
};
std::string orderedDir(const std::string& dbDir);
std::string orderedFile(const std::string& dbDir, uint32_t table, uint32_t column);
// The file's bytes for the tree under the stamp, written over out.
void encodeOrderedFile(const orderedStamp& st, const textTree& tree, std::string& out);
// Pairs are found by groups of this many.
inline constexpr size_t kOrderedGroup = 256;
// A saved index's bytes, read in place.
class orderedFileView {
 public:
  // Takes data when it is a whole file of this version under the stamp wanted, each pair
  // intact and in order; false otherwise (another stamp or version, damage, not such a file).
  bool open(std::string_view data, const orderedStamp& want);
  // Fills tree with the pairs.
  void fill(textTree& tree) const;
  // One page as the tree's walk gives it: rows in (value, id) order (descending with desc)
  // between the bounds, at most limit of them; Visited counts the pairs looked at.
  void page(const TextBound* lo, const TextBound* hi, bool desc, size_t limit, const std::optional<CancelFn>& canceled,
            OrderedPage& out) const;

 private:
  // The pairs of group g, in order.
  void group(size_t g, std::vector<std::pair<std::string_view, std::string_view>>& out) const;

  std::string_view data_;
  size_t pairsEnd_ = 0;
  size_t n_ = 0;
  std::vector<size_t> starts_;  // per group, the offset of its first pair
};
// A saved index file mapped read-only, and its view.
class orderedFileMap {
 public:
  orderedFileMap(void* addr, size_t size) : addr_(addr), size_(size) {}
  ~orderedFileMap();
  orderedFileMap(const orderedFileMap&) = delete;
  orderedFileMap& operator=(const orderedFileMap&) = delete;
  orderedFileView view;

 private:
  void* addr_;
  size_t size_;
};
// The saved index of want's column in the database directory when it is there and holds
// exactly want's stamp; null otherwise.
std::unique_ptr<orderedFileMap> mapOrderedFile(const std::string& dbDir, const orderedStamp& want);

// ---- row revision index

struct revEntry {
  int64_t rev = 0;
  std::string id;
  bool del = false;
};

struct rowRevIndex {
  Mutex mu;
  bool seeded ABSL_GUARDED_BY(mu) = false;
  bool sorted ABSL_GUARDED_BY(mu) = true;  // idxOrder is in ascending rev
  std::vector<revEntry> order ABSL_GUARDED_BY(mu);  // may hold stale entries
  absl::flat_hash_map<std::string, revEntry, StringHash, StringEq> cur ABSL_GUARDED_BY(mu);
};

}  // namespace vorn::dbm::detail
