// Unique-constraint enforcement on a real data root: staged inserts, updates and deletes in
// one write, keys seen across its statements, exempt rows, case folding, the refusal's text
// and SQLSTATE, restarts by recovery and the broken state of a table holding a duplicate.
#include <gtest/gtest.h>

#include "dbm/unique_testing.h"

namespace vorn::dbm {
namespace {

// Each column's value is preceded by its byte length in four little-endian bytes. Without the
// length, ("ab", "c") and ("a", "bc") would both become "abc" and collide. Folding touches ASCII
// letters only, so the two bytes of É stay as they are.
TEST(FoldKeyTest, FramesAndFoldsOnlyASCII) {
  std::vector<record::Value> abc{record::Value::OfString("AbC")};
  // The length 7 is four length bytes plus three letters; it must be given because the literal
  // holds zero bytes. The literal is split in two because the hex escape would otherwise swallow
  // the letters a, b and c as digits.
  EXPECT_EQ(FoldKey(abc, true), std::string("\x03\x00\x00\x00" "abc", 7));
  EXPECT_EQ(FoldKey(abc, false), std::string("\x03\x00\x00\x00" "AbC", 7));
  std::vector<record::Value> e{record::Value::OfString("\xc3\x89")};  // É
  EXPECT_EQ(FoldKey(e, true), FoldKey(e, false));
  std::vector<record::Value> ab_c{record::Value::OfString("ab"), record::Value::OfString("c")};
  std::vector<record::Value> a_bc{record::Value::OfString("a"), record::Value::OfString("bc")};
  EXPECT_NE(FoldKey(ab_c, false), FoldKey(a_bc, false));
}

TEST(UniqueSettingsTest, NonPositiveValuesAreIgnored) {
  int64_t before = UniqueFlushBytes();
  SetUniqueFlushBytes(0);
  EXPECT_EQ(UniqueFlushBytes(), before);
  SetUniqueFlushBytes(12345);
  EXPECT_EQ(UniqueFlushBytes(), 12345);
  // The setting is shared by the whole process, so the old value goes back for the tests that run
  // after this one.
  SetUniqueFlushBytes(before);
  int runs = UniqueMaxRuns();
  SetUniqueMaxRuns(-1);
  EXPECT_EQ(UniqueMaxRuns(), runs);
}

// One staged statement of a write: insert (id, email), update (id, old -> new email),
// delete (id, email); an empty email means the row has no value.
struct step {
  step(char op, std::string id, std::string email, std::string to = {})
      : op(op), id(std::move(id)), email(std::move(email)), to(std::move(to)) {}
  char op;  // 'i', 'u', 'd'
  std::string id;
  std::string email;
  std::string to;
};

// The rows in before are committed one by one, then all steps are staged in a single transaction.
// Staging stops at the refused step, so steps after failsAt do not run.
struct txnCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;  // committed (id, email) rows
  std::vector<step> steps;
  int failsAt;  // index of the step refused with a violation, -1 when all pass
  // After the commit (only when nothing failed): email -> owner ("" = free).
  std::vector<std::pair<std::string, std::string>> owners;
};

class UniqueTxnTest : public rowsFixture {
 protected:
  std::vector<record::Channel> emailCells(const std::string& email) {
    // The row still has a cell, only not in the constrained column, so it is a real row that holds
    // no key.
    if (email.empty()) return {cell("name", "x")};
    return {cell("email", email)};
  }
  // A failed lookup and a free key both come back as nullopt, but the failure is also recorded by
  // EXPECT_OK and so cannot pass for a free key.
  std::optional<std::string> owner(const std::string& email) {
    auto hit = db_->UniqueLookup(t_, "email", record::Value::OfString(email));
    EXPECT_OK(hit);
    if (!hit.has_value() || !hit->Found) return std::nullopt;
    return hit->Entity;
  }
};

// Order within the write decides the outcome. When B moves from b to c first, b is free for A;
// when A goes first, b is still B's and step 0 is refused.
TEST_F(UniqueTxnTest, CasesOfOneWrite) {
  const std::vector<txnCase> cases = {
      {"insert free key", {}, {{'i', "A", "a@x"}}, -1, {{"a@x", "A"}}},
      {"insert taken key", {{"B", "a@x"}}, {{'i', "A", "a@x"}}, 0, {}},
      {"same id writes its own key again", {{"A", "a@x"}}, {{'i', "A", "a@x"}}, -1, {{"a@x", "A"}}},
      {"two new rows with one key", {}, {{'i', "A", "k"}, {'i', "B", "k"}}, 1, {}},
      {"delete then claim in one write", {{"B", "k"}}, {{'d', "B", "k"}, {'i', "A", "k"}}, -1, {{"k", "A"}}},
      {"move key: B first", {{"A", "a"}, {"B", "b"}}, {{'u', "B", "b", "c"}, {'u', "A", "a", "b"}}, -1,
       {{"a", ""}, {"b", "A"}, {"c", "B"}}},
      {"move key: A first", {{"A", "a"}, {"B", "b"}}, {{'u', "A", "a", "b"}, {'u', "B", "b", "c"}}, 0, {}},
      {"update rewrites its own key", {{"A", "a"}}, {{'u', "A", "a", "a"}}, -1, {{"a", "A"}}},
      {"update frees the old key", {{"A", "a"}}, {{'u', "A", "a", "z"}}, -1, {{"a", ""}, {"z", "A"}}},
      {"rows without the column are exempt", {{"A", ""}}, {{'i', "B", ""}, {'i', "C", ""}}, -1, {}},
      {"delete leaves another row's key", {{"A", "a"}}, {{'d', "B", "a"}}, -1, {{"a", "A"}}},
      {"insert then delete in one write", {}, {{'i', "A", "a"}, {'d', "A", ""}}, -1, {{"a", ""}}},
  };
  for (const txnCase& c : cases) {
    SCOPED_TRACE(c.name);
    static int n = 0;
    // A new table name per case keeps the keys of earlier cases out of the way.
    makeTable({uniqueOn("people_email", {"email"})}, "t" + std::to_string(n++));
    for (const auto& [id, email] : c.before) ASSERT_OK(insert(id, emailCells(email)));
    UniqueTxn tx = db_->BeginUniqueTxn();
    ASSERT_OK(tx.Enroll(t_));
    std::vector<std::pair<std::string, std::vector<record::Channel>>> rows;
    int failed = -1;
    for (size_t i = 0; i < c.steps.size() && failed < 0; i++) {
      const step& s = c.steps[i];
      Error err;
      if (s.op == 'i') {
        err = tx.StageInsert(t_.ID, s.id, emailCells(s.email));
        rows.emplace_back(s.id, emailCells(s.email));
      } else if (s.op == 'u') {
        err = tx.StageUpdate(t_.ID, s.id, emailCells(s.email), emailCells(s.to));
        rows.emplace_back(s.id, emailCells(s.to));
      } else {
        // With an empty email the delete passes no current cells. The insert-then-delete case
        // relies on this: the key was only staged in this write, and the delete must release it by
        // the row's id alone.
        std::vector<record::Channel> cur = s.email.empty() ? std::vector<record::Channel>{} : emailCells(s.email);
        err = tx.StageDeleteKeys(t_.ID, s.id, cur);
        rows.emplace_back(s.id, std::vector<record::Channel>{deleted(true)});
      }
      if (!err.ok()) {
        EXPECT_TRUE(err.Is(ErrUniqueViolation)) << err.message();
        // The text and SQLSTATE 23505 are those PostgreSQL reports for a unique violation, so
        // changing either can break clients that match on them.
        EXPECT_EQ(err.message(), "duplicate key value violates unique constraint \"people_email\"");
        EXPECT_EQ(err.SQLState(), "23505");
        failed = int(i);
      }
    }
    EXPECT_EQ(failed, c.failsAt);
    if (failed >= 0) continue;
    // The rows reach the store before Commit publishes the staged keys. A refused case has already
    // left the loop body, so it stores nothing and its transaction is dropped uncommitted.
    ASSERT_OK(append(rows));
    tx.Commit(rev_);
    for (const auto& [email, who] : c.owners) {
      // The empty string stands for a free key, matching the convention of owners.
      EXPECT_EQ(owner(email).value_or(""), who) << email;
    }
  }
}

// The inner scope destroys the transaction without a Commit, which has to release the key staged
// for A; if it stayed claimed, B's insert would be refused.
TEST_F(UniqueTxnTest, DroppedTxnLeavesNoTrace) {
  makeTable({uniqueOn("u", {"email"})});
  {
    UniqueTxn tx = db_->BeginUniqueTxn();
    ASSERT_OK(tx.Enroll(t_));
    ASSERT_OK(tx.StageInsert(t_.ID, "A", emailCells("a")));
  }
  EXPECT_EQ(owner("a"), std::nullopt);
  EXPECT_OK(insert("B", emailCells("a")));
}

// The first constraint folds case, so bob@x collides with Bob@X. For the second, C's ("a", "bc")
// differs from A's ("ab", "c") although the joined text is equal. D brings a new email, so only
// the pair can refuse it, and the message must name that one.
TEST_F(UniqueTxnTest, CaseInsensitiveAndMultiColumn) {
  makeTable({uniqueOn("ci", {"email"}, true), uniqueOn("pair", {"a", "b"})});
  ASSERT_OK(insert("A", {cell("email", "Bob@X"), cell("a", "ab"), cell("b", "c")}));
  Error err = insert("B", {cell("email", "bob@x")});
  EXPECT_TRUE(err.Is(ErrUniqueViolation)) << err.message();
  EXPECT_OK(insert("C", {cell("email", "c"), cell("a", "a"), cell("b", "bc")}));
  err = insert("D", {cell("email", "d"), cell("a", "ab"), cell("b", "c")});
  EXPECT_EQ(err.message(), "duplicate key value violates unique constraint \"pair\"");
  // A row with only one of the pair's columns holds no key for it.
  EXPECT_OK(insert("E", {cell("email", "e"), cell("a", "ab")}));
  EXPECT_OK(insert("F", {cell("email", "f"), cell("a", "ab")}));
}

// Constraints are numbered in the order they were declared: pair is 0 and e is 1. Column a belongs
// only to the two-column constraint, so the single-column search gives -1 for it.
TEST_F(UniqueTxnTest, IntrospectionOfEnrolledTables) {
  makeTable({uniqueOn("pair", {"a", "b"}), uniqueOn("e", {"email"})});
  UniqueTxn tx = db_->BeginUniqueTxn();
  EXPECT_FALSE(tx.Enrolled(t_.ID));
  EXPECT_EQ(tx.NumConstraints(t_.ID), 0);
  ASSERT_OK(tx.Enroll(t_));
  EXPECT_TRUE(tx.Enrolled(t_.ID));
  EXPECT_EQ(tx.NumConstraints(t_.ID), 2);
  EXPECT_EQ(tx.ConstraintCols(t_.ID, 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tx.SingleColConstraint(t_.ID, "email"), 1);
  EXPECT_EQ(tx.SingleColConstraint(t_.ID, "a"), -1);
  std::vector<record::Value> key{record::Value::OfString("x")};
  std::vector<record::Channel> x{cell("email", "x")};
  ASSERT_OK(tx.StageInsert(t_.ID, "A", x));
  // Nothing has been committed yet, so the owner found here can only come from the key staged just
  // above in the same transaction.
  ASSERT_OK_AND_ASSIGN(auto who, tx.ResolveKey(t_.ID, 1, key));
  EXPECT_EQ(who, std::optional<std::string>("A"));

  auto bad = db_->UniqueLookup(t_, "a", record::Value::OfString("x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "sql: no single-column unique constraint for a");
}

// The rows go straight into the store before any unique state is open, so the first lookup has to
// seed from them and reports the two live rows. The second lookup finds the state open and reports
// 0. The deleted row C claims nothing, which leaves c free for D.
TEST_F(UniqueTxnTest, SeedCountsRowsAndSkipsDeleted) {
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(append({{"A", {cell("email", "a")}}, {"B", {cell("email", "b")}}, {"C", {cell("email", "c"), deleted(true)}}}));
  ASSERT_OK_AND_ASSIGN(auto hit, db_->UniqueLookup(t_, "email", record::Value::OfString("a")));
  EXPECT_TRUE(hit.Found);
  EXPECT_EQ(hit.Entity, "A");
  EXPECT_EQ(hit.SeedRows, 2);
  ASSERT_OK_AND_ASSIGN(hit, db_->UniqueLookup(t_, "email", record::Value::OfString("c")));
  EXPECT_FALSE(hit.Found);
  EXPECT_EQ(hit.SeedRows, 0);
  EXPECT_OK(insert("D", emailCells("c")));
}

TEST_F(UniqueTxnTest, StoredDuplicateBreaksUntilDeleteAndReset) {
  makeTable({uniqueOn("u", {"email"})});
  // append goes around the unique check, which is how two rows can end up holding the same key.
  ASSERT_OK(append({{"A", {cell("email", "a")}}, {"B", {cell("email", "a")}}}));
  // The second round shows that the table stays broken after the first refusal, even though c
  // itself is free.
  for (int i = 0; i < 2; i++) {
    Error err = insert("C", emailCells("c"));
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.message().starts_with("sql: unique constraint \"u\" already violated by rows ")) << err.message();
    EXPECT_TRUE(err.message().ends_with(" (resolve before writes resume)")) << err.message();
  }
  EXPECT_TRUE(db_->UniqueBroken(t_.ID));
  ASSERT_OK(append({{"B", {deleted(true)}}}));
  // The reset follows the delete so that the next seed reads a table where only A holds a. C's
  // insert then passes, while D is still refused because the new seed claimed a for A.
  db_->UniqueReset(t_.ID);
  EXPECT_FALSE(db_->UniqueBroken(t_.ID));
  EXPECT_OK(insert("C", emailCells("c")));
  EXPECT_FALSE(insert("D", emailCells("a")).ok());
}

// Recovery has to reconcile an older run with later changes. The run says a belongs to A, but A's
// row now holds b, so after reopening b must resolve to A, a must be free again and c must still
// be taken.
TEST_F(UniqueTxnTest, RestartRecoversAndFreesGivenUpKey) {
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(insert("A", emailCells("a")));
  ASSERT_OK(db_->FlushUniqueAll());  // the key is in a run now
  // An unmerged update gives "a" up; the run still names A.
  {
    UniqueTxn tx = db_->BeginUniqueTxn();
    ASSERT_OK(tx.Enroll(t_));
    ASSERT_OK(tx.StageUpdate(t_.ID, "A", emailCells("a"), emailCells("b")));
    ASSERT_OK(append({{"A", emailCells("b")}}));
    tx.Commit(rev_);
  }
  ASSERT_OK(insert("B", emailCells("c")));
  // Close flushes; drop the unique directory's deltas by reopening: recovery path.
  reopen();
  ASSERT_OK_AND_ASSIGN(auto hit, db_->UniqueLookup(t_, "email", record::Value::OfString("b")));
  EXPECT_TRUE(hit.Found);
  EXPECT_EQ(hit.Entity, "A");
  EXPECT_EQ(hit.SeedRows, 0);  // opened by recovery, not a seed
  EXPECT_OK(insert("C", emailCells("a")));
  EXPECT_FALSE(insert("D", emailCells("c")).ok());
}

// The flush first moves the key into a run, so the reset has to forget flushed keys as well as
// recent ones. Dropping the rows matters too: if A's row were still stored, a fresh seed would
// claim a again and refuse B.
TEST_F(UniqueTxnTest, ResetForgetsKeys) {
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(insert("A", emailCells("a")));
  ASSERT_OK(db_->FlushUniqueAll());
  // The table is emptied (as TRUNCATE does) and its unique state reset.
  ASSERT_OK(db_->Store().DropTable(t_.ID));
  db_->UniqueReset(t_.ID);
  EXPECT_OK(insert("B", emailCells("a")));
}

}  // namespace
}  // namespace vorn::dbm
