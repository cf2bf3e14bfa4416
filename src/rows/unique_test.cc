// Unique constraints of rows tables against a real database: the keys INSERT, UPDATE and
// DELETE stage, ON CONFLICT, UPDATE and DELETE by key, ADD UNIQUE and CREATE UNIQUE INDEX over
// stored rows, a broken index repaired by DELETE by vid, keys across restarts, and concurrent
// writers competing for one key.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <thread>

#include "rows/rows_testing.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

const std::string kDup = "duplicate key value violates unique constraint ";

class UniqueTest : public RowsDBTest {
 protected:
  // The SQLSTATE of the statement's error ("" when it succeeded).
  std::string stateOf(std::string_view text) {
    auto r = exec(text);
    return r.has_value() ? std::string() : std::string(r.error().SQLState());
  }
  // The live rows' values of col, by row id.
  std::map<std::string, std::string> liveValues(std::string_view tableName, std::string_view col) {
    std::map<std::string, std::string> out;
    catalog::Table t = table(tableName);
    auto ch = t.Channel(col);
    auto del = t.Channel("v_deleted");
    auto all = db_->Store().LatestByEntity(t.ID, ch->ID);
    EXPECT_OK(all);
    if (!all.has_value()) return out;
    for (const auto& [id, s] : *all) {
      auto d = stored(tableName, "v_deleted", id);
      if (d.has_value() && d->Val.F64 != 0) continue;
      out[id] = s.Val.Str;
    }
    (void)del;
    return out;
  }
};

TEST_F(UniqueTest, InsertRefusesADuplicateWholeStatement) {
  mustExec("CREATE ROWS TABLE users (email text, name text, UNIQUE (email))");
  mustExec("INSERT INTO users (email, name) VALUES ('a@x', 'A')");
  const std::string want = kDup + "\"users_email_key\"";
  EXPECT_EQ(errOf("INSERT INTO users (email, name) VALUES ('b@x', 'B'), ('b@x', 'C')"), want);
  EXPECT_EQ(errOf("INSERT INTO users (email, name) VALUES ('c@x', 'C'), ('a@x', 'D')"), want);
  EXPECT_EQ(stateOf("INSERT INTO users (email) VALUES ('a@x')"), "23505");
  EXPECT_EQ(rowCount("users"), 1u);
  // Rows without the constrained column are not constrained.
  mustExec("INSERT INTO users (name) VALUES ('n1'), ('n2')");
  EXPECT_EQ(rowCount("users"), 3u);
  // The keys the refused statements staged were dropped with them.
  EXPECT_EQ(mustExec("INSERT INTO users (email) VALUES ('b@x'), ('c@x')").Tag, "INSERT 0 2");
}

TEST_F(UniqueTest, OnConflictForms) {
  mustExec("CREATE ROWS TABLE users (email text, name text, UNIQUE (email))");
  sql::Result r = mustExec("INSERT INTO users (email, name) VALUES ('a@x', '1'), ('a@x', '2') ON CONFLICT (email) DO NOTHING");
  EXPECT_EQ(r.Tag, "INSERT 0 1");
  ASSERT_EQ(ids(r).size(), 1u);
  std::string first = ids(r)[0];
  EXPECT_EQ(stored("users", "name", first)->Val.Str, "1");
  r = mustExec("INSERT INTO users (email, name) VALUES ('b@x', '3'), ('b@x', '4') ON CONFLICT (email) DO UPDATE SET name = 'x'");
  EXPECT_EQ(r.Tag, "INSERT 0 1");
  ASSERT_EQ(ids(r).size(), 1u);
  EXPECT_EQ(stored("users", "name", ids(r)[0])->Val.Str, "x");
  // Every row skipped: the id column and no rows.
  r = mustExec("INSERT INTO users (email) VALUES ('a@x') ON CONFLICT DO NOTHING");
  EXPECT_EQ(r.Tag, "INSERT 0 0");
  EXPECT_EQ(r.Cols.size(), 1u);
  EXPECT_TRUE(r.Rows.empty());
  // A row without the key column is inserted as a plain row.
  EXPECT_EQ(mustExec("INSERT INTO users (name) VALUES ('y') ON CONFLICT (email) DO NOTHING").Tag, "INSERT 0 1");

  mustExec("CREATE ROWS TABLE pairs (a text, b text, c text, UNIQUE (a, b), UNIQUE (c))");
  const std::string noMatch = "sql: ON CONFLICT needs a matching unique constraint on \"pairs\"";
  EXPECT_EQ(errOf("INSERT INTO pairs (a) VALUES ('1') ON CONFLICT DO NOTHING"), noMatch);
  EXPECT_EQ(errOf("INSERT INTO pairs (a) VALUES ('1') ON CONFLICT (a, a) DO NOTHING"), noMatch);
  EXPECT_EQ(errOf("INSERT INTO pairs (a) VALUES ('1') ON CONFLICT (a) DO NOTHING"), noMatch);
  mustExec("INSERT INTO pairs (a, b, c) VALUES ('1', '2', 'z')");
  // (b, a) chooses (a, b); the row must still be free in (c).
  EXPECT_EQ(mustExec("INSERT INTO pairs (a, b, c) VALUES ('1', '2', 'w') ON CONFLICT (b, a) DO NOTHING").Tag,
            "INSERT 0 0");
  EXPECT_EQ(errOf("INSERT INTO pairs (a, b, c) VALUES ('3', '4', 'z') ON CONFLICT (b, a) DO NOTHING"),
            kDup + "\"pairs_c_key\"");
}

TEST_F(UniqueTest, MultiColumnKeys) {
  mustExec("CREATE ROWS TABLE t (a text, b text, UNIQUE (a, b))");
  mustExec("INSERT INTO t (a) VALUES ('x'), ('x')");
  mustExec("INSERT INTO t (a, b) VALUES ('xy', 'z'), ('x', 'yz')");
  mustExec("INSERT INTO t (a, b) VALUES ('x', 'y')");
  EXPECT_EQ(errOf("INSERT INTO t (a, b) VALUES ('x', 'y')"), kDup + "\"t_a_b_key\"");
  EXPECT_EQ(errOf("UPDATE t SET b = 'q' WHERE a = 'x'"), "sql: UPDATE ... WHERE \"a\" needs a single-column unique index");
  EXPECT_EQ(errOf("DELETE FROM t WHERE b = 'y'"), "sql: DELETE ... WHERE \"b\" needs a single-column unique index");
}

TEST_F(UniqueTest, UpdateAndDeleteMoveKeys) {
  mustExec("CREATE ROWS TABLE users (email text, name text, UNIQUE (email))");
  std::vector<std::string> id = ids(mustExec("INSERT INTO users (email, name) VALUES ('a@x', 'A'), ('b@x', 'B')"));
  // Keeping the key, or setting a column outside every constraint, never conflicts.
  EXPECT_EQ(mustExec(fmt::format("UPDATE users SET email = 'a@x' WHERE vid = '{}'", id[0])).Tag, "UPDATE 1");
  EXPECT_EQ(mustExec("UPDATE users SET name = 'AA' WHERE email = 'a@x'").Tag, "UPDATE 1");
  EXPECT_EQ(stored("users", "name", id[0])->Val.Str, "AA");
  EXPECT_EQ(errOf(fmt::format("UPDATE users SET email = 'b@x' WHERE vid = '{}'", id[0])), kDup + "\"users_email_key\"");
  // The key given up by an update is free, the new one taken.
  EXPECT_EQ(mustExec("UPDATE users SET email = 'c@x' WHERE email = 'a@x'").Tag, "UPDATE 1");
  EXPECT_EQ(errOf("UPDATE users SET name = 'z' WHERE email = 'a@x'"), "sql: no row where email = a@x in \"users\"");
  mustExec("INSERT INTO users (email) VALUES ('a@x')");
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('c@x')"), kDup + "\"users_email_key\"");
  // A deleted row's key is free; the row is not found by it any more.
  EXPECT_EQ(mustExec("DELETE FROM users WHERE email = 'b@x'").Tag, "DELETE 1");
  EXPECT_EQ(stored("users", "v_deleted", id[1])->Val.F64, 1);
  EXPECT_EQ(errOf("DELETE FROM users WHERE email = 'b@x'"), "sql: no row where email = b@x in \"users\"");
  EXPECT_EQ(mustExec("INSERT INTO users (email) VALUES ('b@x')").Tag, "INSERT 0 1");
  EXPECT_EQ(errOf("UPDATE users SET name = 'z' WHERE nope = 'x'"), "sql: UPDATE ... WHERE \"nope\" needs a single-column unique index");
}

TEST_F(UniqueTest, CaseInsensitiveKeys) {
  mustExec("CREATE ROWS TABLE ci (code text)");
  mustExec("CREATE UNIQUE INDEX by_code ON ci (code) CASE INSENSITIVE");
  mustExec("CREATE ROWS TABLE cs (code text, UNIQUE (code))");
  for (const char* t : {"ci", "cs"}) mustExec(fmt::format("INSERT INTO {} (code) VALUES ('ab7')", t));
  EXPECT_EQ(mustExec("UPDATE ci SET code = 'AB7' WHERE code = 'AB7'").Tag, "UPDATE 1");
  EXPECT_EQ(errOf("UPDATE cs SET code = 'x' WHERE code = 'AB7'"), "sql: no row where code = AB7 in \"cs\"");
  EXPECT_EQ(errOf("INSERT INTO ci (code) VALUES ('Ab7')"), kDup + "\"by_code\"");
  EXPECT_EQ(mustExec("INSERT INTO cs (code) VALUES ('AB7')").Tag, "INSERT 0 1");
}

TEST_F(UniqueTest, AddingAConstraintChecksTheStoredRows) {
  mustExec("CREATE ROWS TABLE users (email text, code text, n float64)");
  mustExec("INSERT INTO users (email, code) VALUES ('a@x', 'AB'), ('b@x', 'ab')");
  EXPECT_EQ(mustExec("ALTER TABLE users ADD UNIQUE (email)").Tag, "ALTER TABLE");
  ASSERT_EQ(table("users").Uniques.size(), 1u);
  EXPECT_EQ(table("users").Uniques[0].Name, "users_email_key");
  EXPECT_EQ(errOf("ALTER TABLE users ADD UNIQUE (email)"), "catalog: unique constraint \"users_email_key\" already exists");
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('a@x')"), kDup + "\"users_email_key\"");

  std::string err = errOf("CREATE UNIQUE INDEX by_code ON users (code) CASE INSENSITIVE");
  EXPECT_TRUE(err.starts_with("sql: unique constraint \"by_code\" already violated by rows ")) << err;
  EXPECT_TRUE(err.ends_with(" (resolve before writes resume)")) << err;
  EXPECT_EQ(table("users").Uniques.size(), 1u);
  EXPECT_EQ(mustExec("INSERT INTO users (email, code) VALUES ('c@x', 'Ab')").Tag, "INSERT 0 1");
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('b@x')"), kDup + "\"users_email_key\"");
  // Case-sensitive, the same rows pass.
  EXPECT_EQ(mustExec("CREATE UNIQUE INDEX by_code ON users (code)").Tag, "CREATE INDEX");

  struct refusal {
    const char* stmt;
    std::string want;
  };
  mustExec("CREATE TABLE m (v float64)");
  for (const refusal& c : {
           refusal{"ALTER TABLE nope ADD UNIQUE (email)", "sql: no table \"nope\""},
           refusal{"ALTER TABLE m ADD UNIQUE (v)", "sql: UNIQUE applies to rows tables only"},
           refusal{"ALTER TABLE users ADD UNIQUE (n)", "catalog: UNIQUE applies to text/bytes columns (\"n\" is float64)"},
           refusal{"ALTER TABLE users ADD UNIQUE (v_rev)", "catalog: \"v_rev\" is engine-owned"},
           refusal{"ALTER TABLE users ADD UNIQUE (zz)", "catalog: no column \"zz\" for unique constraint \"users_zz_key\""},
       }) {
    EXPECT_EQ(errOf(c.stmt), c.want) << c.stmt;
  }
  EXPECT_EQ(table("users").Uniques.size(), 2u);
}

// Stored rows that share a key break the index: writes are refused with its reason until a
// DELETE by vid removes one of them.
TEST_F(UniqueTest, BrokenIndexRepairedByDeleteByID) {
  mustExec("CREATE ROWS TABLE users (email text, UNIQUE (email))");
  catalog::Table t = table("users");
  auto email = t.Channel("email"), rev = t.Channel("v_rev"), del = t.Channel("v_deleted");
  for (int i = 1; i <= 2; i++) {
    record::RowDelta d{.Table = t.ID, .Entity = fmt::format("row{}", i), .TS = i, .Tombstone = false,
                       .Channels = {record::Channel{email->ID, record::Value::OfString("same@x")},
                                    record::Channel{rev->ID, record::Value::OfI64(i)},
                                    record::Channel{del->ID, record::Value::OfF64(0)}}};
    ASSERT_OK(db_->Store().Append(d));
  }
  restart();  // the next use builds the index from these rows
  std::string err = errOf("INSERT INTO users (email) VALUES ('new@x')");
  EXPECT_TRUE(err.starts_with("sql: unique constraint \"users_email_key\" already violated by rows")) << err;
  EXPECT_EQ(errOf("UPDATE users SET email = 'o@x' WHERE vid = 'row1'"), err);
  EXPECT_EQ(errOf("DELETE FROM users WHERE email = 'same@x'"), err);
  EXPECT_EQ(errOf("DELETE FROM users WHERE vid = 'row1' AND v_rev = 9"), "sql: v_rev CAS precondition no longer holds");
  // A batch has no repair path: it is refused even when it only deletes by vid, and writes
  // nothing (the DELETE below still finds row1 live).
  EXPECT_EQ(errOf("ATOMIC DELETE FROM users WHERE vid = 'row1'; END ATOMIC"), err);
  EXPECT_EQ(errOf("ATOMIC DELETE FROM users WHERE vid = 'row2'; DELETE FROM users WHERE vid = 'row1'; END ATOMIC"), err);
  EXPECT_EQ(mustExec("DELETE FROM users WHERE vid = 'row1'").Tag, "DELETE 1");
  EXPECT_EQ(mustExec("INSERT INTO users (email) VALUES ('new@x')").Tag, "INSERT 0 1");
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('same@x')"), kDup + "\"users_email_key\"");
}

TEST_F(UniqueTest, KeysHoldAcrossRestarts) {
  mustExec("CREATE ROWS TABLE users (email text, UNIQUE (email))");
  mustExec("INSERT INTO users (email) VALUES ('a@x'), ('b@x')");
  mustExec("UPDATE users SET email = 'c@x' WHERE email = 'a@x'");
  restart();
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('b@x')"), kDup + "\"users_email_key\"");
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('c@x')"), kDup + "\"users_email_key\"");
  EXPECT_EQ(mustExec("INSERT INTO users (email) VALUES ('a@x')").Tag, "INSERT 0 1");
}

// A failed flush of the log leaves it refusing every later write until the node starts
// again. A write refused at its append holds nothing afterwards: no row, no key, no pending
// revision; the write whose flush failed was answered with the error and is whole or absent
// after the restart, with its key held exactly when its row is there.
TEST_F(UniqueTest, WritesTheLogRefusesLeaveNoRowKeyOrRevision) {
  mustExec("CREATE ROWS TABLE users (email text, UNIQUE (email))");
  mustExec("INSERT INTO users (email) VALUES ('a@x')");
  const uint32_t tid = table("users").ID;
  int64_t highest = 0;
  for (const auto& [id, email] : liveValues("users", "email")) highest = std::max(highest, revOf("users", id));
  {
    vorn::testing::FsyncFault fault(EIO, ".log");
    EXPECT_FALSE(errOf("INSERT INTO users (email) VALUES ('b@x')").empty());
    EXPECT_GE(fault.Failures(), 1);
    for (const char* refused : {"INSERT INTO users (email) VALUES ('c@x')", "UPDATE users SET email = 'd@x' WHERE email = 'a@x'",
                                "DELETE FROM users WHERE email = 'a@x'"}) {
      EXPECT_FALSE(errOf(refused).empty()) << refused;
    }
  }
  std::map<std::string, std::string> live = liveValues("users", "email");
  for (const auto& [id, email] : live) EXPECT_TRUE(email == "a@x" || email == "b@x") << email;
  EXPECT_EQ(db_->RowRevWatermark(tid), std::numeric_limits<int64_t>::max());
  {
    ASSERT_OK_AND_ASSIGN(dbm::TableLock shared, db_->LockTableShared(table("users")));
    for (const char* freed : {"c@x", "d@x"}) {
      ASSERT_OK_AND_ASSIGN(dbm::DB::UniqueHit hit, db_->UniqueLookup(table("users"), "email", record::Value::OfString(freed)));
      EXPECT_FALSE(hit.Found) << freed;
    }
  }

  // The log's failure is the close's to report; the next start replays what reached the file.
  db_.reset();
  EXPECT_FALSE(mgr_->Close().ok());
  mgr_.reset();
  open();
  live = liveValues("users", "email");
  bool bKept = false;
  for (const auto& [id, email] : live) {
    EXPECT_TRUE(email == "a@x" || email == "b@x") << email;
    if (email == "b@x") bKept = true;
    highest = std::max(highest, revOf("users", id));
  }
  EXPECT_EQ(live.size(), bKept ? 2u : 1u);
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('a@x')"), kDup + "\"users_email_key\"");
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('b@x')"), bKept ? kDup + "\"users_email_key\"" : "");
  sql::Result c = mustExec("INSERT INTO users (email) VALUES ('c@x')");
  ASSERT_EQ(ids(c).size(), 1u);
  EXPECT_GT(revOf("users", ids(c)[0]), highest);
  EXPECT_EQ(mustExec("UPDATE users SET email = 'd@x' WHERE email = 'a@x'").Tag, "UPDATE 1");
}

// Writers inserting overlapping emails leave exactly one owner per email.
TEST_F(UniqueTest, ConcurrentWritersLeaveOneOwnerPerKey) {
  mustExec("CREATE ROWS TABLE users (email text, UNIQUE (email))");
  constexpr int kWriters = 8, kEmails = 40;
  std::atomic<int> won{0}, lost{0}, other{0};
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; w++) {
    ws.emplace_back([&, w] {
      for (int e = 0; e < kEmails; e++) {
        auto r = exec(fmt::format("INSERT INTO users (email) VALUES ('{}@x')", (e + w) % kEmails));
        if (r.has_value()) {
          won++;
        } else if (r.error().SQLState() == "23505") {
          lost++;
        } else {
          other++;
        }
      }
    });
  }
  for (auto& t : ws) t.join();
  EXPECT_EQ(won.load(), kEmails);
  EXPECT_EQ(lost.load(), kWriters * kEmails - kEmails);
  EXPECT_EQ(other.load(), 0);
  auto owners = [&] {
    std::map<std::string, int> n;
    for (const auto& [id, email] : liveValues("users", "email")) n[email]++;
    return n;
  };
  std::map<std::string, int> before = owners();
  EXPECT_EQ(before.size(), size_t(kEmails));
  for (const auto& [email, n] : before) EXPECT_EQ(n, 1) << email;
  restart();
  EXPECT_EQ(owners(), before);
  EXPECT_EQ(errOf("INSERT INTO users (email) VALUES ('7@x')"), kDup + "\"users_email_key\"");
}

}  // namespace
}  // namespace vorn::rows
