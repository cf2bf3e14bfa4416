// Test access to a catalog: a hook run after a column is created, and the counters and flags
// that the public API does not show.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "catalog/catalog.h"

namespace vorn::catalog::detail {

struct CatalogTesting {
  // Runs fn in every ensureChannel call that created a column, after it released the
  // catalog's lock and before its generation save. Set it while no change runs.
  static void SetAfterCreate(Catalog& c, std::function<void()> fn) {
    MutexLock save(c.saveMu_);
    UniqueLock l(c.mu_);
    c.afterCreateFn_ = std::move(fn);
  }
  static uint32_t NextID(const Catalog& c) {
    ReaderLock l(c.mu_);
    return c.nextID_;
  }
  static int64_t SaveGen(const Catalog& c) {
    ReaderLock l(c.mu_);
    return c.saveGen_;
  }
  static int64_t SaveDone(Catalog& c) {
    MutexLock l(c.saveMu_);
    return c.saveDone_;
  }
  // The table's floorDur entry; 0 when absent.
  static uint32_t FloorDur(const Catalog& c, uint32_t table) {
    ReaderLock l(c.mu_);
    auto it = c.floorDur_.find(table);
    return it == c.floorDur_.end() ? 0 : it->second;
  }
  // Whether the named column is marked as known to be in the file.
  static bool Durable(const Catalog& c, std::string_view table, std::string_view column) {
    ReaderLock l(c.mu_);
    const TableRec* rec = c.findName(table);
    if (rec == nullptr) return false;
    for (const ColumnRec& col : rec->cols) {
      if (col.c.Name == column) return col.durable;
    }
    return false;
  }
};

}  // namespace vorn::catalog::detail
