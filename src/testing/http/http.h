// HTTP test support: a console-style handler driven in-process (its answer read back off a
// socket pair as a client reads it) and a blocking HTTP/1.1 client for nodes on loopback.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "server/http_server.h"

namespace vorn::testing {

// An answer as the client reads it: the head (status line and headers) and the body.
struct HTTPAnswer {
  std::string head, body;
  int status = 0;  // 0: no answer (nothing listens, or the connection broke)
  bool has(std::string_view headerLine) const { return head.find(headerLine) != std::string::npos; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the server's reader hands it to handlers (the remote address 127.0.0.1:5555
// unless one is set).
server::httpRequest HTTPRequest(std::string method, std::string path, std::string body = "",
                                Headers headers = {});
// Runs h on req and returns what a client would read.
HTTPAnswer ServeHandler(const server::httpHandler& h, server::httpRequest req);

// A user store over path holding the administrator "admin" (password "adminpw"), as the
// console's tests log in; null after a failure, which fails the test.
std::shared_ptr<auth::Store> AdminStore(const std::string& path);

// One request to 127.0.0.1:port on a connection of its own ("Connection: close"); a chunked
// body is joined.
HTTPAnswer HTTPCall(int port, std::string_view method, std::string_view target, std::string_view body = "",
                    const Headers& headers = {});

}  // namespace vorn::testing
