// The checks and forms of values written into the configuration file: listener addresses
// and TOML basic strings.
#include <arpa/inet.h>

#include <charconv>

#include "base/base.h"
#include "config/config.h"

namespace vorn::config {

// Checks listener addresses and quotes text for the configuration file. CheckListenAddr splits
// host from port, then tests the host as a numeric IP and the port as a number, and returns the
// first failure with the setting's name in front. An empty address passes, as does an empty host.
// TOMLString works on its own and cannot refuse a value: it escapes what a basic string may not
// hold as it is.
Error CheckListenAddr(std::string_view name, std::string_view addr) {
  if (addr.empty()) return Error();
  std::string_view host, port;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errorf("{}: {} is not host:port", name, Quote(addr));
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    // An IPv6 host needs brackets: in "::1:5432" nothing marks where the host ends, so a second
    // colon is refused.
    if (colon == std::string_view::npos || addr.substr(0, colon).find(':') != std::string_view::npos ||
        addr.substr(0, colon).find_first_of("[]") != std::string_view::npos) {
      return Errorf("{}: {} is not host:port", name, Quote(addr));
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return Errorf("{}: {} is not host:port", name, Quote(addr));
  if (port.empty()) return Errorf("{}: {} has no port", name, Quote(addr));
  if (!host.empty()) {
    // inet_pton needs a terminated string, which a view into addr is not; it resolves no names, so
    // "localhost" fails.
    std::string h(host);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, h.c_str(), &v4) != 1 && inet_pton(AF_INET6, h.c_str(), &v6) != 1) {
      return Errorf("{}: {} is not a bindable address — use an IP or leave the host empty", name, Quote(addr));
    }
  }
  // The node binds the port as a number; a service name or 0 would not give a fixed port.
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The end test refuses trailing text such as "80x", where from_chars succeeds with 80; "-1"
  // parses and fails the range.
  if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return Errorf("{}: {} has no port from 1 to 65535", name, Quote(addr));
  }
  return Error();
}

std::string TOMLString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vorn::config
