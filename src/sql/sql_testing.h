// Test doubles of the interfaces the servers implement: a row sink that records (and can be
// made to fail), one that discards, a notifier that records, and an in-memory user store.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/ports.h"
#include "sql/result.h"

namespace vorn::sql {

// Keeps copies of everything it is given. FailCols fails Cols; FailAtBatch = n fails the n-th
// call of Rows (1-based; 0 never).
class RecordingSink : public RowSink {
 public:
  Error Cols(std::span<const ResultCol> cols) override {
    ++colsCalls;
    if (FailCols) return Error::New("sink: cols refused");
    cols_.assign(cols.begin(), cols.end());
    return {};
  }
  Error Rows(std::span<const Row> batch) override {
    ++rowsCalls;
    if (FailAtBatch != 0 && rowsCalls == FailAtBatch) return Error::New("sink: connection lost");
    batches.push_back(batch.size());
    rows.insert(rows.end(), batch.begin(), batch.end());
    return {};
  }
  // With TakeColumns, column batches arrive whole and are recorded as their rows (each call
  // counts as a Rows call).
  bool TakesColumns() const override { return TakeColumns; }
  Error Columns(const ColBatch& b, size_t lo, size_t hi) override {
    std::vector<Row> got;
    b.RowsInto(lo, hi, got);
    return Rows(got);
  }
  const std::vector<ResultCol>& cols() const { return cols_; }

  bool TakeColumns = false;
  bool FailCols = false;
  int FailAtBatch = 0;
  int colsCalls = 0;
  int rowsCalls = 0;
  std::vector<size_t> batches;  // the size of every accepted batch
  std::vector<Row> rows;

 private:
  std::vector<ResultCol> cols_;
};

// Counts and forgets.
class DiscardSink : public RowSink {
 public:
  Error Cols(std::span<const ResultCol>) override { return {}; }
  Error Rows(std::span<const Row> batch) override {
    rows += int64_t(batch.size());
    return {};
  }
  int64_t rows = 0;
};

// Records the listened channels: bus channel to client name.
class FakeNotifier : public Notifier {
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
class MemUsers : public UserAdmin {
 public:
  Error Create(std::string_view name, std::string_view password, const UserRow& row) override {
    std::lock_guard l(mu_);
    if (users_.contains(std::string(name))) return Errorf("auth: user {} already exists", Quote(name));
    UserRow u = row;
    u.Name = std::string(name);
    u.Disabled = false;
    users_[u.Name] = {u, std::string(password)};
    return {};
  }
  Error Delete(std::string_view name) override {
    std::lock_guard l(mu_);
    if (users_.erase(std::string(name)) == 0) return noUser(name);
    return {};
  }
  std::vector<UserRow> List() override {
    std::lock_guard l(mu_);
    std::vector<UserRow> out;
    for (const auto& [n, u] : users_) out.push_back(u.first);
    return out;
  }
  std::optional<UserRow> Lookup(std::string_view name) override {
    std::lock_guard l(mu_);
    auto it = users_.find(std::string(name));
    if (it == users_.end()) return std::nullopt;
    return it->second.first;
  }
  Error SetAdminPerm(std::string_view name, std::string_view perm, bool value) override {
    std::lock_guard l(mu_);
    auto it = users_.find(std::string(name));
    if (it == users_.end()) return noUser(name);
    (perm == "createdb" ? it->second.first.CreateDB : it->second.first.DropDB) = value;
    return {};
  }
  Error SetDisabled(std::string_view name, bool disabled) override {
    std::lock_guard l(mu_);
    auto it = users_.find(std::string(name));
    if (it == users_.end()) return noUser(name);
    it->second.first.Disabled = disabled;
    return {};
  }
  Error SetPassword(std::string_view name, std::string_view password) override {
    std::lock_guard l(mu_);
    auto it = users_.find(std::string(name));
    if (it == users_.end()) return noUser(name);
    it->second.second = std::string(password);
    return {};
  }
  // Replaces a user's row as it is (tests: rebind, re-create with other rights).
  void Put(const UserRow& row) {
    std::lock_guard l(mu_);
    users_[row.Name].first = row;
  }

 private:
  static Error noUser(std::string_view name) { return Errorf("auth: no such user {}", Quote(name)); }
  std::mutex mu_;
  std::map<std::string, std::pair<UserRow, std::string>, std::less<>> users_;
};

}  // namespace vorn::sql
