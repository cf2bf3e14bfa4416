// TCP listeners for the node's servers, opened close-on-exec.
#pragma once

#include <string>

#include "base/base.h"

namespace vorn::node {

// Listens on "host:port" ("[v6]:port"; an empty host is every interface). The error reads
// "listen tcp <address>: <reason>".
Result<int> ListenTCP(const std::string& address);

// The port a listening socket is bound to.
int BoundPort(int fd);

}  // namespace vorn::node
