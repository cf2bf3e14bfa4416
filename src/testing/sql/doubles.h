// Test doubles of the interfaces a node hands its SQL sessions: a row sink that records (and can
// be made to fail), one that discards, a notifier that records, and an in-memory user store.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/sql.h"

namespace vorn::testing {

// Keeps copies of everything it is given. FailCols fails Cols; FailAtBatch = n fails the n-th
// call of Rows (1-based; 0 never).
class RecordingSink : public sql::RowSink {
 public:
  Error Cols(std::span<const sql::ResultCol> cols) override {
    ++colsCalls;
    if (FailCols) return Error::New("sink: cols refused");
    cols_.assign(cols.begin(), cols.end());
    return {};
  }
  Error Rows(std::span<const sql::Row> batch) override {
    ++rowsCalls;
    if (FailAtBatch != 0 && rowsCalls == FailAtBatch) return Error::New("sink: connection lost");
    batches.push_back(batch.size());
    rows.insert(rows.end(), batch.begin(), batch.end());
    return {};
  }
  // With TakeColumns, column batches arrive whole and are recorded as their rows (each call
  // counts as a Rows call).
  bool TakesColumns() const override { return TakeColumns; }
  Error Columns(const sql::ColBatch& b, size_t lo, size_t hi) override {
    std::vector<sql::Row> got;
    b.RowsInto(lo, hi, got);
    return Rows(got);
  }
  const std::vector<sql::ResultCol>& cols() const { return cols_; }

  bool TakeColumns = false;
  bool FailCols = false;
  int FailAtBatch = 0;
  int colsCalls = 0;
  int rowsCalls = 0;
  std::vector<size_t> batches;  // the size of every accepted batch
  std::vector<sql::Row> rows;

 private:
  std::vector<sql::ResultCol> cols_;
};

// Counts and forgets.
class DiscardSink : public sql::RowSink {
 public:
  Error Cols(std::span<const sql::ResultCol>) override { return {}; }
  Error Rows(std::span<const sql::Row> batch) override {
    rows += int64_t(batch.size());
    return {};
  }
  int64_t rows = 0;
};

// Records the listened channels: bus channel to client name.
class FakeNotifier : public sql::Notifier {
 public:
  Error Listen(std::string_view busChannel, std::string_view clientName) override {
    std::lock_guard l(mu);
    if (Refuse) return Error::New("bus: refused");
    listened[std::string(busChannel)] = std::string(clientName);
    return {};
  }
  Error Unlisten(std::string_view clientName) override {
    std::lock_guard l(mu);
    std::erase_if(listened, [&](const auto& kv) { return kv.second == clientName; });
    return {};
  }
  Error UnlistenAll() override {
    std::lock_guard l(mu);
    listened.clear();
    return {};
  }
  std::mutex mu;
  bool Refuse = false;
  std::map<std::string, std::string> listened;
};

// Users in memory, with the store's refusals for unknown names. Safe from many tasks.
class MemUsers : public sql::UserAdmin {
 public:
  Error Create(std::string_view name, std::string_view password, const sql::UserRow& row) override;
  Error Delete(std::string_view name) override;
  std::vector<sql::UserRow> List() override;
  std::optional<sql::UserRow> Lookup(std::string_view name) override;
  uint64_t Changes() override { return changes_.load(); }
  Error SetAdminPerm(std::string_view name, std::string_view perm, bool value) override;
  Error SetDisabled(std::string_view name, bool disabled) override;
  Error SetPassword(std::string_view name, std::string_view password) override;
  // Replaces a user's row as it is (tests: rebind, re-create with other rights).
  void Put(const sql::UserRow& row);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<sql::UserRow, std::string>, std::less<>> users_;
  std::atomic<uint64_t> changes_{1};  // moved by every change
};

}  // namespace vorn::testing
