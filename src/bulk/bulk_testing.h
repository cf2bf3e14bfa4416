// Test support of bulk: data roots with database "app", sessions of every kind served by
// the rows engine and the bulk statements, a job registry, and the stored values of a table.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bulk/bulk.h"
#include "dbm/dbm.h"
#include "jobs/jobs.h"
#include "rows/rows.h"
#include "testing/sql/sql.h"

namespace vorn::bulk::testing {

using vorn::testing::TempDir;

// The node's configuration file, outside every data root.
inline const std::string& configFile() {
  static TempDir dir{"bulk_config"};
  static const std::string path = [] {
    std::string p = dir.File("vorn-db.toml");
    vorn::testing::WriteBytes(p, "[listen]\n");
    return p;
  }();
  return path;
}

inline const Statements& bulkStatements() {
  static const Statements s(Options{configFile()});
  return s;
}

inline const sql::EngineSet& engines() {
  static const sql::EngineSet set = [] {
    sql::EngineSet s;
    s.Serve("rows", &rows::Engine());
    s.ServeBulk(&bulkStatements());
    return s;
  }();
  return set;
}

// One data root with database "app" and a session of each kind bound to it.
struct testRoot {
  TempDir dir{"bulk_root"};
  std::unique_ptr<dbm::Manager> mgr;
  std::shared_ptr<dbm::DB> db;
  sql::Session admin, owner, user;
  jobs::Registry jobs{nullptr};

  void open() {
    ASSERT_OK_AND_ASSIGN(mgr, dbm::NewManager(dir.path(), engine::Options{}));
    if (!mgr->Exists("app")) {
      ASSERT_OK(mgr->Create("app"));
    }
    ASSERT_OK_AND_ASSIGN(db, mgr->Open("app"));
    for (sql::Session* s : {&admin, &owner, &user}) {
      s->DB = db;
      s->Mgr = mgr.get();
      s->Engines = &engines();
      s->Jobs = &jobs;
    }
    admin.User = "adm", admin.Admin = true;
    owner.User = "own", owner.Owner = true;
    user.User = "usr";
  }
  void close() {
    for (sql::Session* s : {&admin, &owner, &user}) s->DB.reset();
    db.reset();
    if (mgr) {
      EXPECT_OK(mgr->Close());
    }
    mgr.reset();
  }
  vorn::Result<sql::Result> run(sql::Session& s, std::string_view text) { return sql::ExecSession(s, text); }
  std::string answer(std::string_view text, sql::Session* s = nullptr) {
    return vorn::testing::answer(s != nullptr ? *s : admin, text);
  }
  catalog::Table table(std::string_view name) { return db->Cat().TableByName(name).value_or(catalog::Table{}); }
  // The newest stored value of a column for every row that has one, as the store answers.
  std::map<std::string, record::Value> column(std::string_view tableName, std::string_view col) {
    std::map<std::string, record::Value> out;
    catalog::Table t = table(tableName);
    auto ch = t.Channel(col);
    if (!ch.has_value()) return out;
    auto all = db->Store().LatestByEntity(t.ID, ch->ID);
    EXPECT_OK(all);
    if (all.has_value()) {
      for (auto& [id, s] : *all) out.emplace(id, s.Val);
    }
    return out;
  }
  // The rows of the table (those holding a revision).
  size_t rowCount(std::string_view tableName) { return column(tableName, "v_rev").size(); }
  // The names of the rows, sorted.
  std::vector<std::string> names(std::string_view tableName) {
    std::vector<std::string> out;
    for (const auto& [id, v] : column(tableName, "name")) out.push_back(v.Str);
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t topRev(std::string_view tableName) {
    int64_t top = 0;
    for (const auto& [id, v] : column(tableName, "v_rev")) top = std::max(top, v.I64);
    return top;
  }
};

}  // namespace vorn::bulk::testing
