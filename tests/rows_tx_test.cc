// Batches and transactions on rows tables end to end against the real executable: BEGIN ...
// COMMIT and ROLLBACK through psql and libpq with the transaction status libpq reports, ids
// answered inside a transaction also through the extended protocol, a NOTIFY inside a
// transaction, a connection dropped mid-transaction, an ATOMIC block whose last statement
// fails, and SIGKILL while batches are committing: each batch is found whole or not at all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using e2e::kPsql;
using testing::Conn;
using testing::Res;

class RowsTxE2ETest : public e2e::NodeTest {
 protected:
  RowsTxE2ETest() : NodeTest("vorn_e2e_rows_tx") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    ASSERT_NO_FATAL_FAILURE(startNode());
    Conn c = connect();
    ASSERT_NE(c, nullptr);
    for (const char* ddl : {"CREATE ROWS TABLE orders (customer text, note text)",
                            "CREATE ROWS TABLE lines (item text, note text)", "CREATE TABLE m (v float64)"}) {
      testing::Answer a = testing::Exec(c.get(), ddl);
      ASSERT_TRUE(a.ok) << a.error;
    }
  }
  Conn connect() { return testing::Connect(pgPort_, "admin", "adminpw", "d1"); }

  // A row exists when an UPDATE of it by id answers UPDATE 1.
  bool exists(PGconn* c, std::string_view table, std::string_view vid) {
    testing::Answer a = testing::Exec(c, fmt::format("UPDATE {} SET note = 'seen' WHERE vid = '{}'", table, vid));
    return a.ok && a.tag == "UPDATE 1";
  }

  // Stops the node (status 0) and counts each table's rows in-process.
  std::vector<size_t> stopAndCount(const std::vector<std::string>& tables) {
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(), 0) << node_->Stderr();
    node_.reset();
    std::vector<size_t> out;
    withDatabase("d1", [&](dbm::DB& db) {
      for (const std::string& name : tables) {
        auto t = db.Cat().TableByName(name);
        auto rev = t->Channel("v_rev");
        auto all = db.Store().LatestByEntity(t->ID, rev->ID);
        EXPECT_OK(all);
        out.push_back(all.has_value() ? all->size() : 0);
      }
    });
    return out;
  }
};

// psql sends each -c as one Query message on one connection: the transaction spans them.
TEST_F(RowsTxE2ETest, PsqlBeginCommitAndRollback) {
  if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  auto r = psql({"BEGIN", "INSERT INTO orders (customer) VALUES ('c1')", "INSERT INTO lines (item) VALUES ('a'), ('b')",
                 "COMMIT"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  std::vector<std::string> out;
  for (size_t at = 0; at < r.Stdout.size();) {
    size_t nl = r.Stdout.find('\n', at);
    out.push_back(r.Stdout.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(out.size(), 7u) << r.Stdout;
  EXPECT_EQ(out[0], "BEGIN");
  EXPECT_EQ(out[2], "INSERT 0 1");
  EXPECT_EQ(out[5], "INSERT 0 2");
  EXPECT_EQ(out[6], "COMMIT");
  auto rb = psql({"BEGIN", "INSERT INTO orders (customer) VALUES ('gone')", "ROLLBACK"});
  ASSERT_EQ(rb.Status, 0) << rb.Stderr;
  const std::string gone = rb.Stdout.substr(rb.Stdout.find('\n') + 1, 32);

  Conn c = connect();
  EXPECT_TRUE(exists(c.get(), "orders", out[1]));
  EXPECT_TRUE(exists(c.get(), "lines", out[3]));
  EXPECT_TRUE(exists(c.get(), "lines", out[4]));
  EXPECT_FALSE(exists(c.get(), "orders", gone));
}

// The transaction status libpq reads from every ReadyForQuery, through the simple and the
// extended protocol.
TEST_F(RowsTxE2ETest, LibpqTransactionStatus) {
  Conn c = connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  ASSERT_EQ(testing::Exec(c.get(), "BEGIN").tag, "BEGIN");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INTRANS);

  // Described as a rows INSERT, answered with its ids at once.
  Res run(PQexecParams(c.get(), "INSERT INTO orders (customer) VALUES ('x'), ('y')", 0, nullptr, nullptr, nullptr,
                       nullptr, 0));
  ASSERT_EQ(PQresultStatus(run.get()), PGRES_TUPLES_OK) << PQerrorMessage(c.get());
  ASSERT_EQ(PQnfields(run.get()), 1);
  EXPECT_STREQ(PQfname(run.get(), 0), "vid");
  ASSERT_EQ(PQntuples(run.get()), 2);
  EXPECT_STREQ(PQcmdStatus(run.get()), "INSERT 0 2");
  const std::string x = PQgetvalue(run.get(), 0, 0), y = PQgetvalue(run.get(), 1, 0);
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INTRANS);

  testing::Answer bad = testing::Exec(c.get(), "INSERT INTO m (entity, ts, v) VALUES ('e', 1, 2)");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("transactions apply to rows tables only (\"m\" is not)"), std::string::npos) << bad.error;
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_INERROR);
  EXPECT_EQ(testing::Exec(c.get(), "COMMIT").tag, "ROLLBACK");
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
  EXPECT_FALSE(exists(c.get(), "orders", x));
  EXPECT_FALSE(exists(c.get(), "orders", y));

  // A failing COMMIT leaves the connection outside any transaction.
  ASSERT_EQ(testing::Exec(c.get(), "BEGIN").tag, "BEGIN");
  ASSERT_EQ(testing::Exec(c.get(), "UPDATE orders SET note = 'n' WHERE vid = 'nosuch'").tag, "UPDATE 0");
  testing::Answer commit = testing::Exec(c.get(), "COMMIT");
  EXPECT_FALSE(commit.ok);
  EXPECT_NE(commit.error.find("no row with id \"nosuch\" in \"orders\""), std::string::npos) << commit.error;
  EXPECT_EQ(PQtransactionStatus(c.get()), PQTRANS_IDLE);
}

// A NOTIFY inside a transaction is not part of it: the listener on another connection gets it.
TEST_F(RowsTxE2ETest, NotifyInsideATransactionReachesAListener) {
  Conn listener = connect(), c = connect();
  ASSERT_TRUE(testing::Exec(listener.get(), "LISTEN orders_changed").ok);
  ASSERT_EQ(testing::Exec(c.get(), "BEGIN").tag, "BEGIN");
  ASSERT_EQ(testing::Exec(c.get(), "NOTIFY orders_changed, 'order 1'").tag, "NOTIFY");
  ASSERT_EQ(testing::Exec(c.get(), "COMMIT").tag, "COMMIT");
  std::string payload;
  for (int i = 0; i < 200 && payload.empty(); i++) {
    pollfd p{PQsocket(listener.get()), POLLIN, 0};
    ::poll(&p, 1, 50);
    PQconsumeInput(listener.get());
    while (PGnotify* n = PQnotifies(listener.get())) {
      payload = n->extra;
      PQfreemem(n);
    }
  }
  EXPECT_EQ(payload, "order 1");
}

// A connection that goes away with a transaction open applies nothing of it.
TEST_F(RowsTxE2ETest, DroppedConnectionAppliesNothing) {
  std::string vid;
  {
    Conn c = connect();
    ASSERT_EQ(testing::Exec(c.get(), "BEGIN").tag, "BEGIN");
    testing::Answer a = testing::Exec(c.get(), "INSERT INTO orders (customer) VALUES ('dropped')");
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.rows.size(), 1u);
    vid = a.rows[0][0];
  }
  Conn c = connect();
  EXPECT_FALSE(exists(c.get(), "orders", vid));
  EXPECT_EQ(stopAndCount({"orders"}), std::vector<size_t>{0});
}

// An order and its lines, all or nothing: a block whose last statement fails leaves both
// tables empty; the same block without it writes all three rows.
TEST_F(RowsTxE2ETest, AtomicBlockAllOrNothing) {
  Conn c = connect();
  testing::Answer bad = testing::Exec(c.get(),
                                      "ATOMIC INSERT INTO orders (customer) VALUES ('c'); "
                                      "INSERT INTO lines (item) VALUES ('a'), ('b'); "
                                      "UPDATE lines SET note = 'x' WHERE vid = 'nosuch'; END ATOMIC");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("no row with id \"nosuch\" in \"lines\""), std::string::npos) << bad.error;
  testing::Answer good = testing::Exec(
      c.get(), "ATOMIC INSERT INTO orders (customer) VALUES ('c'); INSERT INTO lines (item) VALUES ('a'), ('b'); END ATOMIC");
  EXPECT_EQ(good.tag, "ATOMIC 3") << good.error;
  c.reset();
  EXPECT_EQ(stopAndCount({"orders", "lines"}), (std::vector<size_t>{1, 2}));
}

// SIGKILL while clients commit batches of one order and three lines: after the restart every
// acknowledged batch is there, and no batch is there in part.
TEST_F(RowsTxE2ETest, KillDuringCommitsLeavesWholeBatches) {
  constexpr int kClients = 4;
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  // Every client logs in before the first commit: the kill must meet commits, not a login.
  std::vector<Conn> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(connect());
    ASSERT_EQ(PQstatus(conns.back().get()), CONNECTION_OK);
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Conn& c = conns[i];
      for (int n = 0; !stop.load(); ++n) {
        const bool atomic = (n + i) % 2 == 0;
        testing::Answer a;
        if (atomic) {
          a = testing::Exec(c.get(),
                            "ATOMIC INSERT INTO orders (customer) VALUES ('k'); "
                            "INSERT INTO lines (item) VALUES ('a'), ('b'), ('c'); END ATOMIC");
        } else {
          if (!testing::Exec(c.get(), "BEGIN").ok) return;
          if (!testing::Exec(c.get(), "INSERT INTO orders (customer) VALUES ('k')").ok) return;
          if (!testing::Exec(c.get(), "INSERT INTO lines (item) VALUES ('a'), ('b'), ('c')").ok) return;
          a = testing::Exec(c.get(), "COMMIT");
        }
        if (!a.ok) return;  // the node is gone
        acked++;
      }
    });
  }
  while (acked.load() < 40) ::usleep(2000);
  node_->Signal(SIGKILL);
  node_->Wait();
  stop = true;
  for (auto& t : clients) t.join();
  const int acknowledged = acked.load();
  ASSERT_NO_FATAL_FAILURE(startNode());
  std::vector<size_t> n = stopAndCount({"orders", "lines"});
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1], 3 * n[0]) << "a batch was found in part";
  EXPECT_GE(n[0], size_t(acknowledged)) << "an acknowledged batch was lost";
  EXPECT_LE(n[0], size_t(acknowledged + kClients));
}

}  // namespace
}  // namespace vorn
