// Test fixtures of the SQL layer's tests against a real data root: database "app" opened
// through a manager (and reopened after a clean shut-down), sessions bound to an account of an
// in-memory user store as the servers bind them (the owner's session running statements),
// and result cells and rows as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "sql/result.h"
#include "sql/session.h"
#include "sql/sql_testing.h"
#include "testing/testing.h"

namespace vorn::sql {

// A cell as text: NULL, t/f, numbers, text, and a byte string as \x followed by its bytes.
inline std::string cellText(const Cell& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "t" : "f";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return "\\x" + v.B;
        } else {
          return fmt::format("{}", v);
        }
      },
      c);
}

// Rows as "a|b|c" lines.
inline std::vector<std::string> lines(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string s;
    for (size_t i = 0; i < r.size(); i++) s += (i ? "|" : "") + cellText(r[i]);
    out.push_back(s);
  }
  return out;
}

// A data root holding database "app", open in db_. A fixture that wants the node bus sets
// nodeBus_ before SetUp runs (in its constructor).
class AppDBTest : public ::testing::Test {
 public:
  void SetUp() override { open(); }
  void TearDown() override {
    db_.reset();
    if (mgr_) {
      EXPECT_TRUE(mgr_->Close().ok());
    }
    mgr_.reset();
  }

  // Opens the data root and "app" (created on the first open).
  void open() {
    auto m = dbm::NewManager(root_.path(), engine::Options{});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    mgr_ = std::move(*m);
    if (nodeBus_ != nullptr) mgr_->SetBus(nodeBus_);
    if (!mgr_->Exists("app")) {
      ASSERT_TRUE(mgr_->Create("app").ok());
    }
    auto db = mgr_->Open("app");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
  }
  // A clean shut-down and a new start.
  void restart() {
    db_.reset();
    ASSERT_TRUE(mgr_->Close().ok());
    mgr_.reset();
    open();
  }

  // Binds s to user of users as a PostgreSQL connection gets it: its flags, and the database
  // the account belongs to, if any.
  void bind(Session& s, MemUsers& users, const std::string& user) {
    auto u = users.Lookup(user);
    ASSERT_TRUE(u.has_value()) << user;
    s.User = user;
    s.Admin = u->Admin;
    s.Owner = u->Owner;
    s.Users = &users;
    s.Mgr = mgr_.get();
    if (!u->DB.empty()) {
      auto db = mgr_->Open(u->DB);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      s.DB = *db;
    }
  }

  testing::TempDir root_{"vorn_sql_db"};
  bus::Bus* nodeBus_ = nullptr;
  std::unique_ptr<dbm::Manager> mgr_;
  std::shared_ptr<dbm::DB> db_;
};

// AppDBTest with the account "alice", owner of "app", and sess_, her session bound to it;
// statements run through the session entry points.
class OwnerSessionTest : public AppDBTest {
 public:
  void SetUp() override {
    AppDBTest::SetUp();
    if (HasFatalFailure()) return;
    UserRow alice;
    alice.DB = "app";
    alice.Owner = true;
    ASSERT_TRUE(users_.Create("alice", "pw", alice).ok());
    bind(sess_, "alice");
  }
  void TearDown() override {
    sess_.DB.reset();
    AppDBTest::TearDown();
  }

  void bind(Session& s, const std::string& user) { AppDBTest::bind(s, users_, user); }

  // Runs src through ExecSession, or through ExecSessionStream into sink when given.
  vorn::Result<Result> run(std::string_view src, RowSink* sink = nullptr) {
    if (sink != nullptr) return ExecSessionStream(sess_, src, *sink);
    return ExecSession(sess_, src);
  }
  Result mustRun(std::string_view src) {
    auto r = run(src);
    EXPECT_TRUE(r.has_value()) << src << ": " << r.error().message();
    return r.has_value() ? std::move(*r) : Result{};
  }
  std::string errOf(std::string_view src, RowSink* sink = nullptr) {
    auto r = run(src, sink);
    EXPECT_FALSE(r.has_value()) << src;
    return r.has_value() ? std::string() : r.error().message();
  }

  MemUsers users_;
  Session sess_;
};

}  // namespace vorn::sql
