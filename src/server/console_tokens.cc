// Console tokens and login: minting, resolving and revoking bearer tokens, their file
// console-sessions.json, the per-address login limiter and the janitor that prunes both.
//
// console-sessions.json (mode 0600, two-space indentation, replaced whole and crash-safely):
//   {"sessions": {"<64 hex: SHA-256 of the token>": {"user": "<name>",
//                                                     "exp": "<RFC 3339, local offset>"}, ...}}
// The tokens themselves are never stored.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <ctime>

#include "fsutil/fsutil.h"
#include "server/console.h"
#include "server/console_json.h"

namespace vorn::server {

namespace {

constexpr std::string_view kSessionsFile = "console-sessions.json";
// Five attempts at once, then one every three seconds, which is 20 a minute per address.
constexpr double kLoginBurst = 5;
constexpr double kLoginRefillSeconds = 3;
// A bucket is full again after 5 × 3 = 15 seconds, so one idle for 15 minutes can be dropped
// without giving its address an advantage.
constexpr auto kLoginIdle = std::chrono::minutes(15);
// Only a matter of tidiness: check refuses an expired token by itself, however long the entry
// stays.
constexpr auto kJanitorEvery = std::chrono::minutes(10);

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    // High half first, so the byte 0xa7 becomes "a7".
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the local offset.
std::string rfc3339(HTTPServer::Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ns the
  // seconds are 0 and the remainder -1; this turns them into second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  tm lt{};
  localtime_r(&secs, &lt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900, lt.tm_mon + 1,
                                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns is "050000000" and becomes "05". The
    // trimming stops because the fraction is not zero.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive number: -12600 seconds gives
    // "-03:30".
    off = std::labs(off);
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Reads the form rfc3339 writes (any offset); nullopt when it is not one.
std::optional<HTTPServer::Clock::time_point> parseRFC3339(std::string_view s) {
  // 19 characters of date and time, and at least one more for the zone.
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d,
                                   &h, &mi, &sec) != 6) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are skipped, since they are below a nanosecond. Fewer than nine are
      // scaled up after the loop: ".5" reads as 5 and is multiplied by ten eight times, giving
      // 500000000.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) frac *= 10;
  }
  long off = 0;
  // The zone must be the last thing in the text. Anything after it makes the whole value invalid.
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    off = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(s.substr(i + 1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  // timegm reads the fields as UTC whatever the process's own zone is. The offset is east of UTC
  // and so is subtracted: 12:00+02:00 is 10:00 UTC.
  time_t utc = timegm(&t) - off;
  return HTTPServer::Clock::time_point(std::chrono::duration_cast<HTTPServer::Clock::duration>(
      std::chrono::seconds(utc) + std::chrono::nanoseconds(frac)));
}

}  // namespace

// The key of the token table and of the file. The same token always gives the same 64 digits, so a
// presented token can be found without the table holding it.
std::string hashTok(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  return hexOf(md, n);
}

// A zero or negative TokenTTL selects the default.
std::chrono::nanoseconds HTTPServer::ttl() const {
  return TokenTTL > std::chrono::nanoseconds::zero() ? TokenTTL : std::chrono::hours(12);
}

// Call with mu_ held, and before using the table: a write made before the load would replace the
// file and lose the tokens in it. The file is read once, at the first need. The flag is set before
// reading, so a missing or broken file isn't tried again.
void HTTPServer::loadTokensLocked() {
  if (tokLoad_ || StateDir.empty()) return;
  tokLoad_ = true;
  auto text = fsutil::ReadFile(StateDir + "/" + std::string(kSessionsFile));
  if (!text.has_value()) return;
  auto doc = fsutil::ParseJSON(*text, kSessionsFile);
  if (!doc.has_value() || !doc->is_object()) return;
  auto it = doc->find("sessions");
  if (it == doc->end() || !it->is_object()) return;
  // Decode everything first: a file of another form leaves the table as it is.
  std::vector<std::pair<std::string, tokenInfo>> read;
  for (const auto& [digest, v] : it->items()) {
    if (!v.is_object() || !v.contains("user") || !v.contains("exp") || !v["user"].is_string() ||
        !v["exp"].is_string()) {
      return;
    }
    auto exp = parseRFC3339(v["exp"].get<std::string>());
    if (!exp) return;
    read.emplace_back(digest, tokenInfo{v["user"].get<std::string>(), *exp});
  }
  const Clock::time_point t = now();
  for (auto& [digest, info] : read) {
    // Expired entries are not taken over. They leave the file at its next write.
    if (info.exp > t) tokens_.insert_or_assign(digest, std::move(info));
  }
}

// Call with mu_ held, since it collects pointers into the table. The map's own order is not fixed,
// so entries are sorted by digest and the same table gives the same file.
void HTTPServer::persistTokensLocked() {
  if (StateDir.empty()) return;
  std::vector<const std::pair<const std::string, tokenInfo>*> sorted;
  sorted.reserve(tokens_.size());
  for (const auto& e : tokens_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  JSONWriter j(2);
  j.BeginObject();
  j.Key("sessions");
  j.BeginObject();
  for (const auto* e : sorted) {
    j.Key(e->first);
    j.BeginObject();
    j.Key("user");
    j.String(e->second.user);
    j.Key("exp");
    j.String(rfc3339(e->second.exp));
    j.EndObject();
  }
  j.EndObject();
  j.EndObject();
  // A failed write leaves the table in memory authoritative; the next write catches up.
  (void)fsutil::WriteFileSync(StateDir + "/" + std::string(kSessionsFile), j.str() + "\n", 0600);
}

Result<std::string> HTTPServer::mint(std::string_view user) {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::unexpected(Error::New("random source failed"));
  // The plain token exists only here and in the returned value. Whoever loses it can't get it back
  // from the server.
  std::string token = hexOf(raw, sizeof raw);
  MutexLock lk(mu_);
  loadTokensLocked();
  tokens_.insert_or_assign(hashTok(token),
                           tokenInfo{std::string(user), now() + std::chrono::duration_cast<Clock::duration>(ttl())});
  persistTokensLocked();
  return token;
}

// Tells only whose token it is. Whether that account may still use the console is not looked at
// here.
std::optional<std::string> HTTPServer::check(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string digest = hashTok(token);
  MutexLock lk(mu_);
  loadTokensLocked();
  auto it = tokens_.find(digest);
  if (it == tokens_.end()) return std::nullopt;
  // The expiry instant itself still counts as valid. The name is copied out while the lock is
  // held.
  if (now() <= it->second.exp) return it->second.user;
  tokens_.erase(it);
  persistTokensLocked();
  return std::nullopt;
}

void HTTPServer::revoke(std::string_view token) {
  if (token.empty()) return;
  MutexLock lk(mu_);
  loadTokensLocked();
  tokens_.erase(hashTok(token));
  persistTokensLocked();
}

// Loads first, so tokens from an earlier run that nobody has presented yet are removed as well.
// The file is written only when something was removed.
void HTTPServer::revokeUser(std::string_view user) {
  MutexLock lk(mu_);
  loadTokensLocked();
  size_t before = tokens_.size();
  absl::erase_if(tokens_, [&](const auto& e) { return e.second.user == user; });
  if (tokens_.size() != before) persistTokensLocked();
}

// A token bucket per address. It has its own mutex, so login attempts don't hold up the checking
// of tokens.
bool HTTPServer::allowLogin(std::string_view addr) {
  MutexLock lk(loginMu_);
  const Clock::time_point t = now();
  auto it = logins_.find(addr);
  if (it == logins_.end()) {
    // Tested before inserting, so the table can grow to maxLoginAddrs + 1 entries. From then on
    // each new address costs one scan of the table.
    if (logins_.size() > maxLoginAddrs) {
      // A flood of addresses must not lock everyone else out: the longest-idle bucket makes
      // room for the new one.
      auto oldest = logins_.begin();
      for (auto b = logins_.begin(); b != logins_.end(); ++b) {
        if (b->second.last < oldest->second.last) oldest = b;
      }
      logins_.erase(oldest);
    }
    it = logins_.emplace(std::string(addr), loginBucket{kLoginBurst, t}).first;
  }
  loginBucket& b = it->second;
  double elapsed = std::chrono::duration<double>(t - b.last).count();
  // An empty bucket after 7.5 seconds holds 2.5: two attempts pass and the third is refused. The
  // cap stops a long pause from saving up more than five. A clock that went backwards adds
  // nothing.
  if (elapsed > 0) b.tokens = std::min(kLoginBurst, b.tokens + elapsed / kLoginRefillSeconds);
  // Updated for refused attempts too. The time up to now is already counted in tokens, and
  // counting it again would refill too fast.
  b.last = t;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// The two mutexes are taken one after the other, never together. The tokens may not have been
// loaded yet; the table is then empty, nothing is erased and the file is left alone.
void HTTPServer::pruneOnce() {
  {
    MutexLock lk(mu_);
    const Clock::time_point t = now();
    size_t before = tokens_.size();
    absl::erase_if(tokens_, [&](const auto& e) { return e.second.exp < t; });
    if (tokens_.size() != before) persistTokensLocked();
  }
  MutexLock lk(loginMu_);
  const Clock::time_point t = now();
  absl::erase_if(logins_, [&](const auto& e) { return t - e.second.last > kLoginIdle; });
}

void HTTPServer::Janitor(std::stop_token stop) {
  // This mutex guards no data. The condition variable needs one to wait on, and a stop request
  // ends the wait early.
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    std::unique_lock lk(m);
    // The predicate is always false, so the wait ends by timeout or by a stop request and returns
    // false for both. The next line tells them apart.
    if (cv.wait_for(lk, stop, kJanitorEvery, [] { return false; })) return;
    if (stop.stop_requested()) return;
    lk.unlock();
    pruneOnce();
  }
}

void HTTPServer::handleLogin(const httpRequest& r, httpResponse& w) {
  // Comes before parsing and the password check, so an address over its limit costs little.
  // Successful logins use up an attempt as well.
  if (!allowLogin(clientHost(r.RemoteAddr))) return writeErr(w, 429, "too many attempts; slow down");
  std::string_view body = std::string_view(r.Body).substr(0, loginBodyLimit);
  std::string user, password;
  {
    // With exceptions turned off, bad input comes back as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return writeErr(w, 400, "bad request");
    if (doc.is_object()) {
      // Keys come in sorted order and the last match wins: with both "USERNAME" and "username"
      // present, the lower-case one counts.
      for (const auto& [k, v] : doc.items()) {
        const bool isUser = EqualFold(k, "username");
        if (!isUser && !EqualFold(k, "password")) continue;
        if (!v.is_string() && !v.is_null()) return writeErr(w, 400, "bad request");
        (isUser ? user : password) = v.is_string() ? v.get<std::string>() : "";
      }
    }
  }
  if (user.size() > maxCredLen || password.size() > maxCredLen) return writeErr(w, 400, "bad request");
  // Without a user store each login fails like a wrong password.
  auto rec = Users ? Users->VerifyPassword(user, password) : Result<auth::User>(std::unexpected(Error::New("")));
  if (!rec.has_value() || !rec->Admin) return writeErr(w, 401, "invalid credentials");
  auto token = mint(user);
  if (!token.has_value()) return writeErr(w, 500, "internal error");
  JSONWriter j = answerWriter();
  j.BeginObject();
  j.Key("token");
  j.String(*token);
  j.Key("username");
  j.String(user);
  j.EndObject();
  writeJSON(w, 200, j);
}

void HTTPServer::handleLogout(const httpRequest& r, httpResponse& w, const std::string&) {
  // Ends only the session that sent the request. Other tokens of the same user stay valid.
  revoke(presentedToken(r));
  writeOK(w);
}

}  // namespace vorn::server
