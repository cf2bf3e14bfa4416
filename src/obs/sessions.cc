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
  auto l = std::make_shared<live>();
  l->who.Protocol = protocol;
  l->who.User = user;
  l->who.DB = db;
  l->who.Addr = addr;
  l->who.Since = NowUnixMs();
  MutexLock lk(mu_);
  uint64_t id = ++next_;
  l->who.ID = id;
  conns_.emplace(id, std::move(l));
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

Sessions::Tracker Sessions::Track(uint64_t id) const {
  MutexLock lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return Tracker();
  return Tracker(it->second, bus_);
}

void Sessions::Tracker::Bump(std::string_view query) const {
  if (p_ == nullptr) return;
  live& l = *p_;
  MutexLock lk(l.mu);
  if (l.gone) return;
  l.queries++;
  if (query.size() <= detail::kMaxLastQuery) {
    l.lastQuery.assign(query);
  } else {
    // A client's statement of any length is kept for the connection's life: only its start.
    size_t cut = detail::kMaxLastQuery - 3;
    while (cut > 0 && (uint8_t(query[cut]) & 0xc0) == 0x80) cut--;
    l.lastQuery.assign(query.substr(0, cut));
    l.lastQuery.append("\u2026");
    if (l.lastQuery.capacity() > 2 * detail::kMaxLastQuery) l.lastQuery.shrink_to_fit();
  }
  if (bus_ == nullptr || !bus_->Listened(bus::kSessions)) return;
  begin(l.payload, "statement", l.who.ID);
  field(l.payload, "user", l.who.User);
  if (query.size() <= kQueryShown) {
    field(l.payload, "query", query);
  } else {
    // Cut by bytes: a character split at the cut turns into U+FFFD in the JSON text.
    l.payload.append(",\"query\":");
    AppendJSONString(l.payload, query.substr(0, kQueryCut));
    l.payload.insert(l.payload.size() - 1, "...");  // inside the closing quote
  }
  l.payload.push_back('}');
  bus_->Publish(bus::kSessions, l.payload);
}

void Sessions::Tracker::Time(double ms) const {
  if (p_ == nullptr) return;
  MutexLock lk(p_->mu);
  if (!p_->gone) p_->lastMs = ms;
}

std::optional<Conn> Sessions::Deregister(uint64_t id) {
  MutexLock lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  live& l = *it->second;
  Conn out = l.who;
  {
    // Marked gone first, so no statement event follows the disconnect event.
    MutexLock cl(l.mu);
    l.gone = true;
    out.Queries = l.queries;
    out.LastQuery = std::move(l.lastQuery);
    out.LastMs = l.lastMs;
  }
  if (bus_ != nullptr) {
    begin(payload_, "disconnect", id);
    field(payload_, "protocol", out.Protocol);
    field(payload_, "user", out.User);
    field(payload_, "db", out.DB);
    payload_.push_back('}');
    bus_->Publish(bus::kSessions, payload_);
  }
  conns_.erase(it);
  return out;
}

std::vector<Conn> Sessions::List() const {
  std::vector<std::shared_ptr<live>> held;
  {
    MutexLock lk(mu_);
    held.reserve(conns_.size());
    for (const auto& [id, l] : conns_) held.push_back(l);  // the map keeps id order
  }
  std::vector<Conn> out;
  out.reserve(held.size());
  for (const auto& l : held) {
    Conn& c = out.emplace_back(l->who);
    MutexLock lk(l->mu);
    c.Queries = l->queries;
    c.LastQuery = l->lastQuery;
    c.LastMs = l->lastMs;
  }
  return out;
}

}  // namespace vorn::obs
