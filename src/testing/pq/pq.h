// A small libpq test client: owned connections and results, a login to a node on the loopback
// interface, and one statement's answer as text. Linked only by the tests that speak libpq.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::testing {

struct connCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, connCloser>;

struct resultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, resultCloser>;

// What one statement answered: the command tag and rows, or the error text ("" tag).
struct Answer {
  bool ok = false;
  std::string tag;
  std::string error;
  std::vector<std::vector<std::string>> rows;  // a NULL cell is ""
  std::vector<std::vector<bool>> nulls;

  // The rows with their cells joined by '|', a NULL cell as "NULL".
  std::vector<std::string> Lines() const;
};

// Runs sql with PQexec and reads its whole answer.
Answer Exec(PGconn* c, const std::string& sql);

// A connection to 127.0.0.1:port as user (a failed login fails the test).
Conn Connect(int port, const std::string& user, const std::string& password, const std::string& db,
             const std::string& sslmode = "disable");

// The payloads of the notifications c receives, in order, until done(payloads so far) holds
// or the bound passes (a bound on a hung test, not a timing check).
std::vector<std::string> WaitNotifications(PGconn* c, const std::function<bool(const std::vector<std::string>&)>& done,
                                           std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace vorn::testing
