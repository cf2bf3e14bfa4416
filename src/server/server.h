// The node's servers: the PostgreSQL wire server, the line-protocol ingest server and the TLS
// configuration they share. So far this package holds their building blocks: the protocol
// codecs and parsers, and the reloading TLS configuration.
#pragma once

#include <string_view>

#include "server/tls.h"

namespace vorn::server {

// The node's version text, shown to clients.
inline constexpr std::string_view Version = "0.3.18";

}  // namespace vorn::server
