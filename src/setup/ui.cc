// The wizard's web application: every path that is not an API route is a file of it, the
// index page for every name it does not hold, with ETags and single byte ranges answered.
#include "setup/setup.h"

namespace vorn::setup {
namespace {

// FNV-1a of the file, as a strong validator for conditional requests.
std::string etagOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}\"", h);
}

// "bytes=A-B", "bytes=A-" or "bytes=-N" over size; false for anything else.
bool parseRange(std::string_view h, size_t size, size_t& from, size_t& to) {
  if (!h.starts_with("bytes=") || size == 0) return false;
  h.remove_prefix(6);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return false;
  auto num = [](std::string_view s, size_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + size_t(c - '0');
    }
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  size_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y) || y == 0) return false;
    from = y >= size ? 0 : size - y;
    to = size - 1;
    return true;
  }
  if (!num(a, x) || x >= size) return false;
  if (b.empty()) {
    y = size - 1;
  } else if (!num(b, y) || y < x) {
    return false;
  }
  from = x;
  to = std::min(y, size - 1);
  return true;
}

}  // namespace

void Server::serveUI(const server::httpRequest& r, server::httpResponse& w) {
  // Every name the tree does not hold is one of the application's own routes: the index.
  std::string_view asked = std::string_view(r.Path).substr(r.Path.starts_with("/") ? 1 : 0);
  auto it = UI != nullptr ? UI->find(asked.empty() ? std::string_view("index.html") : asked) : server::uiTree::const_iterator();
  if (UI != nullptr && it == UI->end()) it = UI->find(std::string_view("index.html"));
  if (UI == nullptr || it == UI->end()) {
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("installer UI is not built into this binary\n");
    return;
  }
  const std::string& name = it->first;
  std::string_view data = it->second.Data;
  if (name == "index.html") w.Set("Cache-Control", "no-cache");
  std::string etag = etagOf(data);
  w.Set("ETag", etag);
  w.Set("Accept-Ranges", "bytes");
  w.Set("Content-Type", it->second.Type);
  if (r.Header("If-None-Match") == etag) {
    w.WriteHeader(304);
    return;
  }
  if (std::string_view range = r.Header("Range"); !range.empty()) {
    size_t from = 0, to = 0;
    if (!parseRange(range, data.size(), from, to)) {
      w.Set("Content-Range", fmt::format("bytes */{}", data.size()));
      w.WriteHeader(416);
      return;
    }
    w.Set("Content-Range", fmt::format("bytes {}-{}/{}", from, to, data.size()));
    w.WriteHeader(206);
    w.Write(data.substr(from, to - from + 1));
    return;
  }
  w.WriteHeader(200);
  w.Write(data);
}

}  // namespace vorn::setup
