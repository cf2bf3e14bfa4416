// DEALLOCATE against the connection's prepared statements: by name (folded like any name) and
// ALL, the refusal of a name the connection does not hold, sessions without prepared
// statements, and an open or aborted transaction, which does not hold it back.
#include <gtest/gtest.h>

#include <set>

#include "sql/admin.h"
#include "testing/sql/sql.h"

namespace vorn::sql {
namespace {

using testing::TestNode;
using testing::answer;

class namedStatements : public PreparedStatements {
 public:
  explicit namedStatements(std::set<std::string> names) : names(std::move(names)) {}
  bool Deallocate(std::string_view name) override { return names.erase(std::string(name)) > 0; }
  void DeallocateAll() override { names.clear(); }
  std::set<std::string> names;
};

TEST(Deallocate, ClosesTheConnectionsStatements) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  namedStatements held({"_pg3_0", "_pg3_1", "q"});
  Session& s = n.session("usr");
  s.Prepared = &held;
  EXPECT_EQ(answer(s, "DEALLOCATE _pg3_0"), "DEALLOCATE");
  EXPECT_EQ(answer(s, "DEALLOCATE PREPARE Q"), "DEALLOCATE");
  EXPECT_EQ(held.names, (std::set<std::string>{"_pg3_1"}));
  EXPECT_EQ(answer(s, "DEALLOCATE _pg3_0"), "ERR prepared statement \"_pg3_0\" does not exist");
  vorn::Result<Result> missing = ExecSession(s, "DEALLOCATE nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().SQLState(), "26000");

  // Drivers deallocate after a ROLLBACK, so an aborted transaction does not refuse it.
  s.rowsTx = std::make_unique<rowsTx>();
  s.rowsTx->aborted = true;
  EXPECT_EQ(answer(s, "DEALLOCATE ALL"), "DEALLOCATE ALL");
  EXPECT_TRUE(held.names.empty());
  EXPECT_EQ(s.TxStatus(), 'E');
  s.AbortOpenTx();

  // An administrator's session bound to no database, and a console session with no prepared
  // statements at all.
  namedStatements other({"x"});
  Session& adm = n.session("adm");
  adm.Prepared = &other;
  EXPECT_EQ(answer(adm, "DEALLOCATE x"), "DEALLOCATE");
  Session& console = n.session("own");
  EXPECT_EQ(answer(console, "DEALLOCATE ALL"), "DEALLOCATE ALL");
  EXPECT_EQ(answer(console, "DEALLOCATE x"), "ERR prepared statement \"x\" does not exist");
}

}  // namespace
}  // namespace vorn::sql
