// The SQL tests' data roots, sessions and node, and results as text.
#include "testing/sql/sql.h"

#include <fmt/format.h>

#include <variant>

namespace vorn::testing {

// Renders SQL cells, rows and results as plain text that a test can compare with one string, and
// sets up the databases, accounts and sessions that statements run against. Text builds up in
// steps: cellText formats one cell, resultText joins cells under the tag, and answer adds the
// error branch. The fixtures own a manager while sessions hold only a raw pointer to it, so
// teardown lets go of database handles before it closes the manager.
std::string cellText(const sql::Cell& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          // Without its own branch a bool would reach fmt and print as true or false.
          return v ? "t" : "f";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, sql::Bytes>) {
          return "\\x" + v.B;
        } else {
          return fmt::format("{}", v);
        }
      },
      c);
}

std::vector<std::string> lines(const std::vector<sql::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string s;
    for (size_t i = 0; i < r.size(); i++) s += (i ? "|" : "") + cellText(r[i]);
    out.push_back(s);
  }
  return out;
}

std::string resultText(const sql::Result& r) {
  std::string s = r.Tag;
  for (const auto& row : r.Rows) {
    // The newline comes before the row, so a result without rows is the bare tag; tag "SELECT 2"
    // with rows (1, a) and (2, NULL) gives "SELECT 2\n1|a\n2|NULL".
    s += "\n";
    for (size_t i = 0; i < row.size(); i++) s += (i ? "|" : "") + cellText(row[i]);
  }
  return s;
}

std::string answer(sql::Session& s, std::string_view src) {
  auto r = sql::ExecSession(s, src);
  return r.has_value() ? resultText(*r) : "ERR " + r.error().message();
}

void AppDBTest::TearDown() {
  db_.reset();
  // mgr_ is still null when open failed to create it, and gtest runs TearDown after a failed SetUp
  // too.
  if (mgr_) {
    EXPECT_OK(mgr_->Close());
  }
  mgr_.reset();
}

void AppDBTest::open() {
  ASSERT_OK_AND_ASSIGN(mgr_, dbm::NewManager(root_.path(), engine::Options{}));
  if (nodeBus_ != nullptr) mgr_->SetBus(nodeBus_);
  if (!mgr_->Exists("app")) {
    ASSERT_OK(mgr_->Create("app"));
  }
  ASSERT_OK_AND_ASSIGN(db_, mgr_->Open("app"));
}

// Sessions bound earlier still point at the destroyed manager, so a test must bind them again
// before using them.
void AppDBTest::restart() {
  db_.reset();
  ASSERT_OK(mgr_->Close());
  mgr_.reset();
  open();
}

// Copies the account's flags once, so later changes to the account do not reach s. An account
// without a database leaves s.DB as it was.
void AppDBTest::bind(sql::Session& s, MemUsers& users, const std::string& user) {
  auto u = users.Lookup(user);
  ASSERT_TRUE(u.has_value()) << user;
  s.User = user;
  s.Admin = u->Admin;
  s.Owner = u->Owner;
  s.Users = &users;
  s.Mgr = mgr_.get();
  if (!u->DB.empty()) {
    ASSERT_OK_AND_ASSIGN(s.DB, mgr_->Open(u->DB));
  }
}

void OwnerSessionTest::SetUp() {
  AppDBTest::SetUp();
  // A failed ASSERT in open returns only from open, so this check keeps the code below from using
  // a null manager.
  if (HasFatalFailure()) return;
  sql::UserRow alice;
  alice.DB = "app";
  alice.Owner = true;
  ASSERT_OK(users_.Create("alice", "pw", alice));
  bind(sess_, "alice");
}

Result<sql::Result> OwnerSessionTest::run(std::string_view src, sql::RowSink* sink) {
  if (sink != nullptr) return sql::ExecSessionStream(sess_, src, *sink);
  return sql::ExecSession(sess_, src);
}

sql::Result OwnerSessionTest::mustRun(std::string_view src) {
  auto r = run(src);
  EXPECT_OK(r) << src;
  return r.has_value() ? std::move(*r) : sql::Result{};
}

std::string OwnerSessionTest::errOf(std::string_view src, sql::RowSink* sink) {
  auto r = run(src, sink);
  EXPECT_FALSE(r.has_value()) << src;
  return r.has_value() ? std::string() : r.error().message();
}

TestNode::TestNode() {
  auto m = dbm::NewManager(dir_.path(), engine::Options{});
  EXPECT_OK(m);
  if (!m.has_value()) return;
  mgr = std::move(*m);
  mgr->SetBus(&bus);
  EXPECT_OK(mgr->Create("app"));
  EXPECT_OK(mgr->Create("db2"));
  put("root", "", true, false, true, true);
  put("adm", "", true, false, true, true);
  put("adm0", "", true, false, false, false);
  put("own", "app", false, true, false, false);
  put("usr", "app", false, false, false, false);
  put("other", "db2", false, false, false, false);
}

TestNode::~TestNode() {
  sessions_.clear();
  if (mgr) (void)mgr->Close();
}

void TestNode::put(const std::string& name, const std::string& db, bool admin, bool owner,
                   bool createDB, bool dropDB) {
  sql::UserRow r;
  r.DB = db;
  r.Admin = admin;
  r.Owner = owner;
  r.CreateDB = createDB;
  r.DropDB = dropDB;
  EXPECT_OK(users.Create(name, "pw-" + name, r));
}

sql::Session& TestNode::session(const std::string& user, const std::string& db) {
  auto s = std::make_unique<sql::Session>();
  auto u = users.Lookup(user);
  EXPECT_TRUE(u.has_value()) << user;
  s->User = user;
  if (u.has_value()) {
    s->Admin = u->Admin;
    s->Owner = u->Owner;
    // The root account gets both rights by its name, whatever its stored switches say.
    s->CanCreateDB = u->CreateDB || user == kRoot;
    s->CanDropDB = u->DropDB || user == kRoot;
    // The db argument counts only for an administrator: session("usr", "db2") still binds to
    // "app".
    std::string bind = u->Admin ? db : u->DB;
    if (!bind.empty()) {
      auto h = mgr->Open(bind);
      EXPECT_OK(h);
      if (h.has_value()) s->DB = *h;
    }
  }
  s->Root = kRoot;
  s->Users = &users;
  s->Mgr = mgr.get();
  s->Ops = &ops;
  s->Conns = &conns;
  s->Bus = &bus;
  notifiers_.push_back(std::make_unique<FakeNotifier>());
  s->Notifier = notifiers_.back().get();
  sessions_.push_back(std::move(s));
  // The vector holds pointers, so this reference stays valid when later calls make the vector
  // grow.
  return *sessions_.back();
}

std::vector<std::string> TestNode::logLines() {
  std::vector<std::string> out;
  for (const auto& e : ops.Tail(0)) out.push_back(e.Msg);
  return out;
}

}  // namespace vorn::testing
