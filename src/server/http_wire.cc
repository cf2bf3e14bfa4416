// Request parsing with Beast's incremental parser fed from our own streams (plain sockets and
// TLS sessions alike), with the size caps and read deadlines of httpLimits.
#include "server/http_wire.h"

#include <boost/beast/http.hpp>
#include <boost/version.hpp>
#include <strings.h>

namespace vorn::server {

// Turns the bytes of a connection into httpRequest values and looks things up in them. Next feeds
// a fresh Beast parser from buf_ and reads the stream when the parser needs more; bytes behind the
// finished request stay in buf_ for the following call. Query lookups walk RawQuery on each call
// and decode a piece after it was split, so an encoded '&' or '=' stays part of its key or value.
static_assert(BOOST_VERSION >= 108100, "the console needs Boost.Beast 1.81 (libboost1.81-dev)");

namespace http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks "k=v&k2=v2" and calls fn(key, value) with raw pieces until it returns true.
template <class F>
void eachParam(std::string_view q, F fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are no parameters.
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // A piece without '=' is a key with an empty value, so HasQuery finds "flag" while Query gives
    // an empty string.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (fn(k, v)) return;
  }
}

}  // namespace

namespace {

// Percent-decoding; plusIsSpace also turns '+' into a space (query components).
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      // "%41" becomes 4 * 16 + 1 = 65, the letter A. The two digits are then skipped, so decoded
      // text is not decoded again.
      out += char(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string URLUnescape(std::string_view s) { return unescape(s, true); }

std::string_view httpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool httpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : Headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

std::string httpRequest::Query(std::string_view key) const {
  std::string out;
  eachParam(RawQuery, [&](std::string_view k, std::string_view v) {
    // Keys are compared decoded. The first match stops the walk, so later duplicates are ignored.
    if (URLUnescape(k) != key) return false;
    out = URLUnescape(v);
    return true;
  });
  return out;
}

bool httpRequest::HasQuery(std::string_view key) const {
  bool found = false;
  eachParam(RawQuery, [&](std::string_view k, std::string_view) { return found = URLUnescape(k) == key; });
  return found;
}

Result<httpRequest> httpReader::Next() {
  http::request_parser<http::string_body> p;
  // Beast takes this limit as 32 bits; clamping keeps a larger setting from wrapping to a small
  // one.
  p.header_limit(uint32_t(std::min<size_t>(lim_.MaxHeaderBytes, UINT32_MAX)));
  p.body_limit(lim_.MaxBodyBytes);
  // Lets one put go on from the header into the body instead of stopping between them.
  p.eager(true);
  // Leftover bytes mean the next request has already begun, so it gets the header deadline at
  // once.
  bool started = !buf_.empty();
  setDeadline_(std::chrono::steady_clock::now() + (started ? lim_.HeaderTimeout : lim_.IdleTimeout));
  char chunk[16384];
  while (!p.is_done()) {
    if (!buf_.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
      // Only what the parser consumed is dropped. An incomplete rest stays and is joined with the
      // next read.
      buf_.erase(0, used);
      if (!ec) continue;
      if (ec != http::error::need_more) {
        if (ec == http::error::header_limit || ec == http::error::body_limit) return std::unexpected(ErrRequestTooLarge);
        return std::unexpected(ErrBadRequest);
      }
      if (used > 0 && !buf_.empty()) continue;
    }
    auto n = s_.ReadSome(chunk, sizeof chunk);
    if (!n.has_value()) return std::unexpected(n.error());
    if (*n == 0) {
      // An end before any byte is a normal close between requests; after the first byte it is a
      // cut-off request.
      if (!started) return std::unexpected(ErrPeerClosed);
      // The end of the stream may end a body without a length (not for requests): malformed.
      return std::unexpected(ErrBadRequest);
    }
    if (!started) {
      started = true;
      // Set once at the first byte and not moved by later reads, so a client sending one byte at a
      // time cannot stretch it. It covers the body too.
      setDeadline_(std::chrono::steady_clock::now() + lim_.HeaderTimeout);
    }
    buf_.append(chunk, *n);
  }
  // Disarmed so that the deadline does not outlast the read it was set for.
  setDeadline_(std::nullopt);
  http::request<http::string_body> msg = p.release();
  httpRequest r;
  r.Method = std::string(msg.method_string());
  r.Target = std::string(msg.target());
  size_t q = r.Target.find('?');
  std::string_view rawPath = std::string_view(r.Target).substr(0, q);
  if (q != std::string::npos) r.RawQuery = r.Target.substr(q + 1);
  // Decoding follows the split at '?', so "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
  // A '+' in a path stays a plus.
  r.Path = unescape(rawPath, false);
  for (const auto& f : msg) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.Body = std::move(msg.body());
  r.KeepAlive = msg.keep_alive();
  return r;
}

std::string_view ReasonPhrase(int status) {
  auto s = http::obsolete_reason(http::int_to_status(unsigned(status)));
  return std::string_view(s.data(), s.size());
}

}  // namespace vorn::server
