// Loopback clients for end-to-end tests and load runs: a TCP connection to a port on
// 127.0.0.1, whole writes to it, and the configuration of a node that ingests the line
// protocol into one database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

// A connected, close-on-exec TCP socket to 127.0.0.1:port, or -1 when nothing accepts it.
int DialLoopback(int port);
// Writes all of data, retrying interrupted writes and never raising SIGPIPE; false when the
// peer has gone.
bool SendAll(int fd, std::string_view data);
// A node configuration: data root root, the PostgreSQL listener on 127.0.0.1:pgPort and the
// line-protocol listener on 127.0.0.1:ilpPort writing into database db.
std::string ILPNodeConfig(const std::string& root, int pgPort, int ilpPort, std::string_view db);
// How many times what occurs in text.
int CountOf(std::string_view text, std::string_view what);
// The lines of a client's output, without their line ends.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace vorn::testing
