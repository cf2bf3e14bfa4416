// The ordered text indexes of rows tables: per text column an AVL tree of (value, row id)
// over the rows that are not soft-deleted, loaded on the first ordered read from the file
// saved when the database last closed while that still answers for the table's rows, else
// built by one aligned scan (the row id map filled beside the first page either way), kept
// current by every rows commit and walked between value bounds.
#include <fmt/format.h>

#include <algorithm>

#include "dbm/dbm.h"
#include "dbm/side_index.h"
#include "fsutil/fsutil.h"

namespace vorn::dbm {
namespace detail {

namespace {

// Bytewise (value, id) order.
int comparePair(std::string_view av, std::string_view aid, const OrderedRow& b) {
  // Rows that share a value stay distinct pairs, told apart and ordered by id.
  if (int c = av.compare(b.Value); c != 0) return c;
  return aid.compare(b.ID);
}

}  // namespace

// Takes a freed slot before growing the vector. Growth moves every node, so no node reference may
// be held across this call.
int32_t textTree::alloc(std::string_view value, std::string_view id) {
  int32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = int32_t(nodes_.size());
    nodes_.emplace_back();
  }
  node& n = nodes_[size_t(i)];
  n.row.Value.assign(value);
  n.row.ID.assign(id);
  // A reused slot still carries the links and height of its former node, so all three are reset.
  n.left = n.right = kNone;
  n.height = 1;
  return i;
}

// Trusts the children's stored heights, so after a change nodes must be fixed from the bottom up.
// A leaf gets 1 + max(0, 0) = 1.
void textTree::fix(int32_t n) {
  node& x = nodes_[size_t(n)];
  x.height = 1 + std::max(heightOf(x.left), heightOf(x.right));
}

// Needs a right child. The returned index is the subtree's new root, and the caller must store it
// in the link that pointed at n.
int32_t textTree::rotateLeft(int32_t n) {
  int32_t r = nodes_[size_t(n)].right;
  nodes_[size_t(n)].right = nodes_[size_t(r)].left;
  nodes_[size_t(r)].left = n;
  fix(n);  // now the lower of the two
  fix(r);
  return r;
}

int32_t textTree::rotateRight(int32_t n) {
  int32_t l = nodes_[size_t(n)].left;
  nodes_[size_t(n)].left = nodes_[size_t(l)].right;
  nodes_[size_t(l)].right = n;
  fix(n);
  fix(l);
  return l;
}

// Expects both subtrees to be balanced already, with heights at most 2 apart, which is the most
// that one insert or erase below can cause. Returns the subtree's root, which may no longer be n.
int32_t textTree::rebalance(int32_t n) {
  fix(n);
  int32_t l = nodes_[size_t(n)].left, r = nodes_[size_t(n)].right;
  int32_t hl = heightOf(l), hr = heightOf(r);
  if (hl - hr > 1) {
    // The left child leans inward, so it is rotated first. With l's children at heights 1 and 2
    // and n's right at 1, a single right rotation would leave l with heights 1 and 3.
    if (heightOf(nodes_[size_t(l)].left) < heightOf(nodes_[size_t(l)].right)) {
      nodes_[size_t(n)].left = rotateLeft(l);
    }
    return rotateRight(n);
  }
  if (hr - hl >= 2) {
    if (heightOf(nodes_[size_t(r)].right) < heightOf(nodes_[size_t(r)].left)) {
      nodes_[size_t(n)].right = rotateRight(r);
    }
    return rotateLeft(n);
  }
  return n;
}

// Hangs the prepared node fresh at the empty link where the pair belongs, then rebalances each
// ancestor as the recursion unwinds. Nothing is allocated on the way down, so the nodes stay in
// place.
int32_t textTree::insertAt(int32_t n, std::string_view value, std::string_view id, int32_t fresh) {
  if (n == kNone) return fresh;
  int c = comparePair(value, id, nodes_[size_t(n)].row);
  if (c == 0) return n;
  if (c < 0) {
    int32_t sub = insertAt(nodes_[size_t(n)].left, value, id, fresh);
    nodes_[size_t(n)].left = sub;
  } else {
    int32_t sub = insertAt(nodes_[size_t(n)].right, value, id, fresh);
    nodes_[size_t(n)].right = sub;
  }
  return rebalance(n);
}

void textTree::insert(std::string_view value, std::string_view id) {
  // The search runs before alloc, so a duplicate neither uses up a slot nor raises size_.
  for (int32_t n = root_; n != kNone;) {  // an equal pair is not inserted again
    int c = comparePair(value, id, nodes_[size_t(n)].row);
    if (c == 0) return;
    n = c < 0 ? nodes_[size_t(n)].left : nodes_[size_t(n)].right;
  }
  int32_t fresh = alloc(value, id);
  root_ = insertAt(root_, value, id, fresh);
  size_++;
}

void textTree::assign(std::vector<OrderedRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const OrderedRow& a, const OrderedRow& b) {
    return comparePair(a.Value, a.ID, b) < 0;
  });
  // Sorting has put equal pairs side by side, which std::unique relies on. Slot i then holds the
  // i-th smallest pair, the layout link needs.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  nodes_.clear();
  free_.clear();
  nodes_.resize(rows.size());
  for (size_t i = 0; i < rows.size(); i++) nodes_[i].row = std::move(rows[i]);
  size_ = nodes_.size();
  root_ = link(0, nodes_.size());
}

// Makes the middle slot the root and recurses on both halves, whose sizes differ by at most one,
// so the result is balanced. For [0, 5) the root is 2, its children are 1 and 4, and below them
// hang 0 and 3.
int32_t textTree::link(size_t lo, size_t hi) {
  if (lo >= hi) return kNone;
  const size_t mid = lo + (hi - lo) / 2;
  const int32_t l = link(lo, mid), r = link(mid + 1, hi);
  node& n = nodes_[mid];
  n.left = l;
  n.right = r;
  n.height = 1 + std::max(heightOf(l), heightOf(r));
  return int32_t(mid);
}

// Returns the root of the subtree without the pair. A pair that is not there leaves the tree and
// size_ as they were.
int32_t textTree::eraseAt(int32_t n, std::string_view value, std::string_view id) {
  if (n == kNone) return kNone;
  int c = comparePair(value, id, nodes_[size_t(n)].row);
  if (c < 0) {
    int32_t sub = eraseAt(nodes_[size_t(n)].left, value, id);
    nodes_[size_t(n)].left = sub;
  } else if (c > 0) {
    int32_t sub = eraseAt(nodes_[size_t(n)].right, value, id);
    nodes_[size_t(n)].right = sub;
  } else {
    int32_t l = nodes_[size_t(n)].left, r = nodes_[size_t(n)].right;
    // With at most one child, that child (or kNone) takes the node's place. It is balanced
    // already, and the ancestors are rebalanced by the calls above.
    if (l == kNone || r == kNone) {
      free_.push_back(n);
      size_--;
      return l == kNone ? r : l;
    }
    // With two children, the smallest pair of the right subtree replaces this one, which keeps the
    // order.
    int32_t m = r;
    while (nodes_[size_t(m)].left != kNone) m = nodes_[size_t(m)].left;
    // A copy, not a move: the nested eraseAt finds the node by comparing against this pair, so the
    // node must keep its text until then. That call also frees the slot and lowers size_, once for
    // the whole erase.
    OrderedRow taken = nodes_[size_t(m)].row;
    int32_t sub = eraseAt(r, taken.Value, taken.ID);
    nodes_[size_t(n)].right = sub;
    nodes_[size_t(n)].row = std::move(taken);
  }
  return rebalance(n);
}

void textTree::erase(std::string_view value, std::string_view id) { root_ = eraseAt(root_, value, id); }

namespace {

// An in-order walk that skips subtrees outside the bounds and ends once the page is full or
// canceled. A null lo or hi leaves that side open.
struct walker {
  const textTree& t;
  const TextBound* lo;
  const TextBound* hi;
  bool desc;
  size_t limit;
  std::optional<CancelFn> canceled;
  OrderedPage& out;

  bool full() const { return out.Rows.size() >= limit || out.Stopped; }

  void visit(int32_t n) {
    if (n == textTree::kNone || full()) return;
    // Nodes outside the bounds count too, and cancellation is checked at each one, so a walk that
    // finds few rows can still be stopped.
    out.Visited++;
    if (canceled.has_value() && (*canceled)()) {
      out.Stopped = true;
      return;
    }
    const textTree::node& x = t.at(n);
    if (lo != nullptr) {
      int c = x.row.Value.compare(lo->Value);
      // Everything to the left has an equal or smaller value and is out as well. With an exclusive
      // bound "b", a node "b" is skipped, but its right side may hold "c".
      if (c < 0 || (c == 0 && !lo->Inclusive)) {
        visit(x.right);
        return;
      }
    }
    if (hi != nullptr) {
      int c = x.row.Value.compare(hi->Value);
      if (c > 0 || (c == 0 && !hi->Inclusive)) {
        visit(x.left);
        return;
      }
    }
    visit(desc ? x.right : x.left);
    // The first side may have filled the page; without this check one row beyond the limit would
    // be added.
    if (full()) return;
    out.Rows.push_back(x.row);
    visit(desc ? x.left : x.right);
  }
};

}  // namespace
}  // namespace detail

Error DB::OrderedRowsPage(const catalog::Table& t, const catalog::Channel& col, const TextBound* lo,
                          const TextBound* hi, bool desc, int limit, std::optional<CancelFn> canceled,
                          OrderedPage& out) {
  out = OrderedPage{};
  std::shared_ptr<detail::orderedRows> o = ordered_.getOrMake(t.ID);
  MutexLock l(o->mu);
  auto it = o->columns.find(col.ID);
  if (it == o->columns.end()) {
    auto built = std::make_unique<detail::orderedText>();
    std::optional<catalog::Channel> del = t.Channel("v_deleted");
    // Without a v_deleted column the second entry is 0: nChans keeps it out of the scan, while the
    // stamp below still records it.
    uint32_t chans[2] = {col.ID, del.has_value() ? del->ID : 0};
    size_t nChans = del.has_value() ? 2 : 1;
    if (del.has_value()) o->del = del->ID;
    if (std::optional<catalog::Channel> rev = t.Channel("v_rev")) o->rev = rev->ID;
    // The caller's table lock keeps commits out, so the top read here is the one the rows
    // scanned below (or the saved index) answer for.
    ASSIGN_OR_RETURN(const int64_t top, StoredRowRevTop(t));
    const detail::orderedStamp stamp{t.ID, col.ID, chans[1], top};
    // A file of another layout, a damaged one or one older than the table's rows: built again.
    std::unique_ptr<detail::orderedFileMap> saved = detail::mapOrderedFile(dir_, stamp);
    const bool loaded = saved != nullptr;
    if (!loaded) {
      int64_t scanned = 0;
      bool stopped = false;
      // The rows come in id order, each id once: the map is filled in one go and the tree
      // built balanced from one sort, instead of a rebalancing insert per row.
      std::vector<OrderedRow> rows;
      Error err = store_->AlignedRows(
          t.ID, std::span<const uint32_t>(chans, nChans), {},
          [&](std::string_view entity, std::span<const engine::Sample> values, std::span<const bool> present) -> Error {
            scanned++;
            // ErrStopScan only ends the scan; the stopped flag is what tells a cancellation from a
            // failure afterwards.
            if (canceled.has_value() && (*canceled)()) {
              stopped = true;
              return engine::ErrStopScan;
            }
            // A row with no value in this column gets no pair, so ordered pages do not list it.
            if (!present[0]) return {};
            if (nChans == 2 && present[1] && values[1].Val.F64 != 0) return {};
            rows.push_back(OrderedRow{values[0].Val.Str, std::string(entity)});
            return {};
          });
      out.Scanned = scanned;
      // Leaves before the column is added to the map, so a partial scan is never served and the
      // next read starts over. A cancellation is reported through out.Stopped, not as an error.
      if (stopped || (!err.ok() && !err.Is(engine::ErrStopScan))) {
        out.Stopped = stopped;
        return stopped ? Error() : err;
      }
      built->tree.assign(std::move(rows));
    }
    detail::orderedText* text = built.get();
    {
      MutexLock il(text->idMu);
      text->revTop = top;
      text->dirty = !loaded;  // a built index is saved at close
    }
    if (loaded) {
      text->file = std::move(saved);
      // Set before the column is shared and its thread started, so relaxed order is enough.
      text->treeReady.store(false, std::memory_order_relaxed);
    }
    // The map holds a pointer to the index, so text stays valid for the thread even when the map
    // grows.
    it = o->columns.emplace(col.ID, std::move(built)).first;
    // A saved index is filled into the tree here too, off the first page, which reads the
    // file; a write that comes first fills it itself.
    text->idFiller = std::jthread([text, mu = &o->mu] {
      {
        MutexLock il(text->idMu);
        text->fillIDsLocked();
      }
      if (text->file != nullptr) {
        // Taken only after idMu is released: commits lock mu first and idMu second, and the
        // reverse order here could deadlock.
        MutexLock l(*mu);
        text->file.reset();
      }
    });
  }
  // The index has been loaded or built by now even if no rows are wanted. This also keeps a
  // negative limit from turning into a huge size_t.
  if (limit <= 0) return {};
  if (!it->second->treeReady.load(std::memory_order_acquire)) {
    it->second->file->view.page(lo, hi, desc, size_t(limit), canceled, out);
    return {};
  }
  detail::walker w{it->second->tree, lo, hi, desc, size_t(limit), canceled, out};
  w.visit(it->second->tree.root());
  return {};
}

// Brings the indexes in memory up to date with a commit, delta by delta. Tables and columns
// without an index are passed over, as their first ordered read takes in the stored rows.
void DB::OrderedRowsApply(std::span<const record::RowDelta> deltas) {
  std::shared_ptr<detail::orderedRows> o;
  uint32_t oTable = 0;
  for (const record::RowDelta& d : deltas) {
    if (o == nullptr || oTable != d.Table) {
      o = ordered_.find(d.Table);
      oTable = d.Table;
    }
    if (o == nullptr) continue;
    MutexLock l(o->mu);
    if (o->columns.empty()) continue;
    std::optional<int64_t> rev;
    if (o->rev != 0) {
      for (const record::Channel& c : d.Channels) {
        if (c.ID == o->rev && c.Val.Kind == record::KindI64) rev = c.Val.I64;
      }
    }
    // A row leaves the index by a tombstone or a nonzero v_deleted. A delta that does not mention
    // v_deleted sets neither flag and is treated as a plain update.
    bool deleted = d.Tombstone;
    bool undelete = false;
    if (!deleted && o->del != 0) {
      for (const record::Channel& c : d.Channels) {
        if (c.ID != o->del) continue;
        deleted = c.Val.F64 != 0;
        undelete = !deleted;
      }
    }
    for (auto& [chan, text] : o->columns) {
      MutexLock il(text->idMu);
      // byID must be complete first, since a row's old value, needed to find its pair in the tree,
      // is known only from there.
      text->fillIDsLocked();
      // Done even when the delta leaves this column alone: the saved stamp must match the table's
      // revision top, or the next load would reject the file.
      if (rev.has_value() && *rev > text->revTop) {
        text->revTop = *rev;
        text->dirty = true;
      }
      const record::Value* v = nullptr;
      for (const record::Channel& c : d.Channels) {
        if (c.ID == chan) v = &c.Val;
      }
      std::optional<std::string> fromStore;
      if (v == nullptr && undelete && !text->byID.contains(d.Entity)) {
        // A row coming back without its column in the delta: its current value decides.
        auto s = store_->Latest(d.Table, chan, d.Entity, engine::kMaxTS);
        if (s.has_value() && s->has_value()) fromStore = std::move((*s)->Val.Str);
        if (!fromStore.has_value()) continue;
      } else if (!deleted && v == nullptr) {
        continue;
      }
      text->dirty = true;
      auto old = text->byID.find(d.Entity);
      if (old != text->byID.end()) {
        // Must come before old->second is changed or erased, as it is the key of the pair in the
        // tree. For r1 going from "a" to "c", ("a", r1) is removed, ("c", r1) inserted and the map
        // entry set to "c".
        text->tree.erase(old->second, d.Entity);
        if (deleted) {
          text->byID.erase(old);
          continue;
        }
      }
      if (deleted) continue;
      // v is null here only for a row coming back, and then fromStore holds its value.
      std::string_view nv = v != nullptr ? std::string_view(v->Str) : std::string_view(*fromStore);
      text->tree.insert(nv, d.Entity);
      if (old != text->byID.end()) {
        old->second.assign(nv);
      } else {
        text->byID.emplace(d.Entity, nv);
      }
    }
  }
}

void DB::OrderedRowsReset(uint32_t table) {
  ordered_.erase(table);
  removeOrderedFiles(table);
}

void DB::removeOrderedFiles(uint32_t table) const {
  bool missing = false;
  Result<std::vector<fsutil::DirEntry>> ents = fsutil::ListDir(detail::orderedDir(dir_), &missing);
  if (!ents.has_value()) return;
  // The ".c" after the number keeps table 7 from matching files of table 70.
  const std::string prefix = fmt::format("t{}.c", table);
  for (const fsutil::DirEntry& e : *ents) {
    if (e.Name.starts_with(prefix)) (void)fsutil::RemoveFile(detail::orderedDir(dir_) + "/" + e.Name);
  }
}

// Writes each changed index under a stamp of table, column, v_deleted column and revision top,
// which OrderedRowsPage compares before using the file. Both locks are held, so tree and stamp
// agree.
Error DB::SaveOrderedIndexes() {
  Error first;
  std::string buf;
  for (auto& [table, o] : ordered_.snapshot()) {
    MutexLock l(o->mu);
    for (auto& [chan, text] : o->columns) {
      MutexLock il(text->idMu);
      if (!text->dirty) continue;  // a loaded index not filled yet is not dirty either
      if (first.ok()) first = fsutil::MkdirAllSync(detail::orderedDir(dir_));
      if (!first.ok()) return first;
      detail::encodeOrderedFile(detail::orderedStamp{table, chan, o->del, text->revTop}, text->tree, buf);
      if (Error err = fsutil::WriteFileSync(detail::orderedFile(dir_, table, chan), buf, 0644); !err.ok()) {
        first = err;
        continue;
      }
      // Cleared only after a successful write, so an index whose write failed still counts as
      // unsaved.
      text->dirty = false;
    }
  }
  return first;
}

}  // namespace vorn::dbm
