// A node for the administration and LISTEN/NOTIFY tests: a real data root with the databases
// "app" and "db2", the node bus, an operations log, a session registry and an in-memory user
// store holding one account of every kind; sessions are made for an account as the servers
// make them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "obs/obs.h"
#include "sql/db_testing.h"
#include "sql/session.h"
#include "sql/sql.h"
#include "sql/sql_testing.h"
#include "testing/testing.h"

namespace vorn::sql {

// The accounts: "root" is the configuration-file administrator; "adm" an administrator with
// both switches, "adm0" one without; "own" owns "app", "usr" is a plain user of "app";
// "other" a plain user of "db2".
class testNode {
 public:
  static constexpr const char* kRoot = "root";

  testNode() {
    auto m = dbm::NewManager(dir_.path(), engine::Options{});
    EXPECT_TRUE(m.has_value()) << m.error().message();
    if (!m.has_value()) return;
    mgr = std::move(*m);
    mgr->SetBus(&bus);
    EXPECT_TRUE(mgr->Create("app").ok());
    EXPECT_TRUE(mgr->Create("db2").ok());
    put("root", "", true, false, true, true);
    put("adm", "", true, false, true, true);
    put("adm0", "", true, false, false, false);
    put("own", "app", false, true, false, false);
    put("usr", "app", false, false, false, false);
    put("other", "db2", false, false, false, false);
  }
  ~testNode() {
    sessions_.clear();
    if (mgr) (void)mgr->Close();
  }
  bool ok() const { return mgr != nullptr; }

  void put(const std::string& name, const std::string& db, bool admin, bool owner, bool createDB, bool dropDB) {
    UserRow r;
    r.DB = db;
    r.Admin = admin;
    r.Owner = owner;
    r.CreateDB = createDB;
    r.DropDB = dropDB;
    EXPECT_TRUE(users.Create(name, "pw-" + name, r).ok());
  }

  // A session of user as a PostgreSQL connection gets it: a database user bound to its own
  // database, an administrator to db when given. The node keeps it.
  Session& session(const std::string& user, const std::string& db = "") {
    auto s = std::make_unique<Session>();
    auto u = users.Lookup(user);
    EXPECT_TRUE(u.has_value()) << user;
    s->User = user;
    if (u.has_value()) {
      s->Admin = u->Admin;
      s->Owner = u->Owner;
      s->CanCreateDB = u->CreateDB || user == kRoot;
      s->CanDropDB = u->DropDB || user == kRoot;
      std::string bind = u->Admin ? db : u->DB;
      if (!bind.empty()) {
        auto h = mgr->Open(bind);
        EXPECT_TRUE(h.has_value()) << h.error().message();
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
    return *sessions_.back();
  }
  FakeNotifier& notifierOf(const Session& s) { return *static_cast<FakeNotifier*>(s.Notifier); }

  // The messages of the log's entries, oldest first.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const auto& e : ops.Tail(0)) out.push_back(e.Msg);
    return out;
  }

  const std::string& root() const { return dir_.path(); }

  testing::TempDir dir_;
  bus::Bus bus;
  obs::Log ops{1000, &bus};
  obs::Sessions conns{&bus};
  MemUsers users;
  std::unique_ptr<dbm::Manager> mgr;

 private:
  std::vector<std::unique_ptr<FakeNotifier>> notifiers_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// A result as its tag followed by one "a|b|c" line per row.
inline std::string resultText(const Result& r) {
  std::string s = r.Tag;
  for (const auto& row : r.Rows) {
    s += "\n";
    for (size_t i = 0; i < row.size(); i++) s += (i ? "|" : "") + cellText(row[i]);
  }
  return s;
}

// The answer of a statement: its result text, or "ERR " and the error message.
inline std::string answer(Session& s, std::string_view src) {
  auto r = ExecSession(s, src);
  return r.has_value() ? resultText(*r) : "ERR " + r.error().message();
}

}  // namespace vorn::sql
