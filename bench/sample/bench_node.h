// A data root with database "app" for the SAMPLE BY and drain benchmarks, and the select list
// resolved as the planner resolves it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "sql/sql.h"
#include "testing/store/store.h"
#include "ts/select.h"

namespace vorn::ts::bench {

// A size from the environment (for quick runs), else the default.
inline int64_t sizeFromEnv(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset; atoll reads leading digits, so "1e6" gives
  // 1.
  return v != nullptr && *v != 0 ? std::atoll(v) : def;
}

// root is declared first and so destroyed last, after the manager and database that work inside
// it.
struct benchNode {
  testing::TempDir root{"vorn_sample_bench"};
  std::unique_ptr<dbm::Manager> mgr;
  std::shared_ptr<dbm::DB> db;
  benchNode() { open(); }
  ~benchNode() {
    db.reset();
    (void)mgr->Close();
  }
  void open() {
    mgr = std::move(*dbm::NewManager(root.path(), engine::Options{}));
    // After restart() the database is already there under the same root, so it is opened with its
    // rows.
    if (!mgr->Exists("app")) (void)mgr->Create("app");
    db = *mgr->Open("app");
  }
  void restart() {
    db.reset();
    (void)mgr->Close();
    // Without this reset, the assignment in open() would build the new manager while the old one
    // still existed.
    mgr.reset();
    open();
  }
  catalog::Table table(std::string_view name) { return *db->Cat().TableByName(name); }
};

// std::get throws std::bad_variant_access when q parses to another kind of statement.
inline Select parseSelect(std::string_view q) { return std::get<Select>(*sql::Parse(q)); }

inline std::vector<colspec> resolve(const catalog::Table& t, const Select& s, bool drain) {
  std::vector<colspec> out;
  if (s.Star) {
    out.push_back(colspec{.isEntity = true, .name = "entity"});
    out.push_back(colspec{.isTS = true, .name = "ts"});
    for (const catalog::Channel& ch : t.Channels) {
      if (!ch.Hidden) out.push_back(colspec{.ch = ch, .name = ch.Name});
    }
    // Goes last because the drain loop reads its next cursor from the last cell of a page's last
    // row.
    if (drain) out.push_back(colspec{.ch = *t.Channel("v_seq"), .name = "v_seq"});
    return out;
  }
  for (const SelCol& c : s.Cols) {
    if (c.Agg.empty() && c.Name == "entity") {
      out.push_back(colspec{.isEntity = true, .name = "entity"});
    } else if (c.Agg.empty() && c.Name == "ts") {
      out.push_back(colspec{.isTS = true, .name = "ts"});
    } else {
      // Names without an aggregate keep the channel name; others become, for example, "avg(v)".
      // The channel must exist, since the lookup is dereferenced unchecked.
      out.push_back(colspec{.ch = *t.Channel(c.Name), .agg = c.Agg,
                            .name = c.Agg.empty() ? c.Name : c.Agg + "(" + c.Name + ")"});
    }
  }
  return out;
}

}  // namespace vorn::ts::bench
