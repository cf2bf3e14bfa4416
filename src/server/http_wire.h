// HTTP/1.1 requests as the console's server reads them from a connection, and the status
// texts of its answers. Parsing is the only place the HTTP library is used, so its headers
// stay inside http_wire.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "server/stream.h"

namespace vorn::server {

// One parsed request. Header names keep the client's spelling; lookups ignore letter case.
struct httpRequest {
  std::string Method;
  std::string Target;    // as sent: path and query
  std::string Path;      // the target before '?', percent-decoded
  std::string RawQuery;  // the target after '?', as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string RemoteAddr;  // "host:port" or "[v6]:port"
  bool KeepAlive = true;

  // The first header of that name, empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ('+' is a space); empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
};

struct httpLimits {
  size_t MaxHeaderBytes = 1048576;
  // A larger body is refused before it is read (the connection then closes).
  size_t MaxBodyBytes = 8 * 1048576;
  std::chrono::milliseconds IdleTimeout{120000};  // waiting for a request's first byte
  std::chrono::milliseconds HeaderTimeout{10000};  // from its first byte to its end
};

// "http: request too large": headers or body beyond httpLimits.
inline const Error ErrRequestTooLarge = Error::Sentinel("http: request too large");
// "http: malformed request".
inline const Error ErrBadRequest = Error::Sentinel("http: malformed request");

// Reads requests off one connection, keeping bytes that arrive after a request (pipelining)
// for the next one.
class httpReader {
 public:
  // setDeadline arms the connection's read deadline (none: wait for ever).
  httpReader(Stream& s, std::function<void(Deadline)> setDeadline, httpLimits lim)
      : s_(s), setDeadline_(std::move(setDeadline)), lim_(lim) {}
  // The next request; ErrPeerClosed when the client closed the connection between requests,
  // ErrDeadline when it stayed silent too long, ErrRequestTooLarge or ErrBadRequest.
  Result<httpRequest> Next();

 private:
  Stream& s_;
  std::function<void(Deadline)> setDeadline_;
  httpLimits lim_;
  std::string buf_;
};

// The standard reason phrase of a status ("OK", "Not Found"); "Unknown" for others.
std::string_view ReasonPhrase(int status);
// Percent-decoding of a query component ('+' is a space); a broken escape stays as it is.
std::string URLUnescape(std::string_view s);

}  // namespace vorn::server
