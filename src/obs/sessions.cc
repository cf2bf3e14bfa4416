// The session registry and its "v_sessions" payloads (texts JSON-escaped; bytes that are not
// valid UTF-8 become \ufffd):
//   {"event":"connect","id":<n>,"protocol":<s>,"user":<s>,"db":<s>,"addr":<s>}
//   {"event":"statement","id":<n>,"user":<s>,"query":<s>}
//   {"event":"disconnect","id":<n>,"protocol":<s>,"user":<s>,"db":<s>}
// A statement's published text is its first 117 bytes and "..." when it passes 120 bytes.
#include "base/clock.h"
#include "obs/obs.h"

namespace vorn::obs {

namespace {

constexpr size_t kQueryShown = 120;
constexpr size_t kQueryCut = 117;

void field(std::string& out, std::string_view key, std::string_view value) {
  out.append(",\"");
  out.append(key);
  out.append("\":");
  AppendJSONString(out, value);
}

void begin(std::string& out, std::string_view event, uint64_t id) {
  out.clear();
  fmt::format_to(std::back_inserter(out), R"({{"event":"{}","id":{})", event, id);
}

}  // namespace

uint64_t Sessions::Register(std::string_view protocol, std::string_view user, std::string_view db,
                            std::string_view addr) {
  int64_t since = NowUnixMs();
  MutexLock lk(mu_);
  uint64_t id = ++next_;
  Conn& c = conns_[id];
  c.ID = id;
  c.Protocol = protocol;
  c.User = user;
  c.DB = db;
  c.Addr = addr;
  c.Since = since;
  if (bus_ != nullptr) {
    begin(payload_, "connect", id);
    field(payload_, "protocol", protocol);
    field(payload_, "user", user);
    field(payload_, "db", db);
    field(payload_, "addr", addr);
    payload_.push_back('}');
    bus_->Publish(bus::kSessions, payload_);
  }
  return id;
}

void Sessions::Bump(uint64_t id, std::string_view query) {
  MutexLock lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  c.Queries++;
  if (query.size() <= detail::kMaxLastQuery) {
    c.LastQuery.assign(query);
  } else {
    // A client's statement of any length is kept for the connection's life: only its start.
    size_t cut = detail::kMaxLastQuery - 3;
    while (cut > 0 && (uint8_t(query[cut]) & 0xc0) == 0x80) cut--;
    c.LastQuery.assign(query.substr(0, cut));
    c.LastQuery.append("\u2026");
    if (c.LastQuery.capacity() > 2 * detail::kMaxLastQuery) c.LastQuery.shrink_to_fit();
  }
  if (bus_ != nullptr) {
    begin(payload_, "statement", id);
    field(payload_, "user", c.User);
    if (query.size() <= kQueryShown) {
      field(payload_, "query", query);
    } else {
      // Cut by bytes: a character split at the cut turns into U+FFFD in the JSON text.
      std::string shown(query.substr(0, kQueryCut));
      shown.append("...");
      field(payload_, "query", shown);
    }
    payload_.push_back('}');
    bus_->Publish(bus::kSessions, payload_);
  }
}

void Sessions::Time(uint64_t id, double ms) {
  MutexLock lk(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second.LastMs = ms;
}

std::optional<Conn> Sessions::Deregister(uint64_t id) {
  MutexLock lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  if (bus_ != nullptr) {
    begin(payload_, "disconnect", id);
    field(payload_, "protocol", it->second.Protocol);
    field(payload_, "user", it->second.User);
    field(payload_, "db", it->second.DB);
    payload_.push_back('}');
    bus_->Publish(bus::kSessions, payload_);
  }
  Conn out = std::move(it->second);
  conns_.erase(it);
  return out;
}

std::vector<Conn> Sessions::List() const {
  MutexLock lk(mu_);
  std::vector<Conn> out;
  out.reserve(conns_.size());
  for (const auto& [id, c] : conns_) out.push_back(c);  // the map keeps id order
  return out;
}

}  // namespace vorn::obs
