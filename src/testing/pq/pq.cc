// The libpq test client: statement answers as text and loopback logins.
#include "testing/pq/pq.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace vorn::testing {

// Runs statements over libpq against a local node and turns the replies into strings that tests
// can compare. Exec copies a result into an Answer, which therefore outlives it, and Lines joins
// the cells with the help of nulls, a grid of the same shape as rows. WaitNotifications collects
// asynchronous messages from a connection such as Connect returns.
std::vector<std::string> Answer::Lines() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < rows.size(); i++) {
    std::string line;
    for (size_t j = 0; j < rows[i].size(); j++) {
      if (j > 0) line += '|';
      line += nulls[i][j] ? "NULL" : rows[i][j];
    }
    out.push_back(std::move(line));
  }
  return out;
}

Answer Exec(PGconn* c, const std::string& sql) {
  Res r(PQexec(c, sql.c_str()));
  Answer a;
  ExecStatusType st = PQresultStatus(r.get());
  a.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!a.ok) {
    a.error = r ? PQresultErrorMessage(r.get()) : "";
    // Without a result there is no message on it, so the connection's own error text is used.
    if (a.error.empty()) a.error = PQerrorMessage(c);
    return a;
  }
  a.tag = PQcmdStatus(r.get());
  for (int i = 0; i < PQntuples(r.get()); i++) {
    std::vector<std::string> row;
    std::vector<bool> null;
    for (int j = 0; j < PQnfields(r.get()); j++) {
      row.emplace_back(PQgetvalue(r.get(), i, j));
      // libpq returns "" for a NULL cell, so only this flag tells it from an empty string.
      null.push_back(PQgetisnull(r.get(), i, j) != 0);
    }
    a.rows.push_back(std::move(row));
    a.nulls.push_back(std::move(null));
  }
  return a;
}

Conn Connect(int port, const std::string& user, const std::string& password, const std::string& db,
             const std::string& sslmode) {
  std::string info = fmt::format("host=127.0.0.1 port={} user={} password={} dbname={} sslmode={}",
                                 port, user, password, db, sslmode);
  Conn c(PQconnectdb(info.c_str()));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  return c;
}

std::vector<std::string> WaitNotifications(PGconn* c, const std::function<bool(const std::vector<std::string>&)>& done,
                                           std::chrono::milliseconds bound) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    // Waiting at most 100 ms at a time lets the deadline be checked even when nothing arrives.
    pollfd p{PQsocket(c), POLLIN, 0};
    ::poll(&p, 1, 100);
    if (PQconsumeInput(c) == 0) break;  // the connection is gone
    // One read can deliver several notifications, so the queue is drained before done is asked
    // again.
    while (PGnotify* n = PQnotifies(c)) {
      got.emplace_back(n->extra);
      PQfreemem(n);
    }
  }
  return got;
}

}  // namespace vorn::testing
