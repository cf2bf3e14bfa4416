// The Sentry-protocol client: DSN, envelopes, the sending worker.
//
// One event is posted as one envelope to <scheme>://<host>:<port><path>/api/<project>/envelope/
// with the headers
//   Content-Type: application/x-sentry-envelope
//   X-Sentry-Auth: Sentry sentry_version=7, sentry_client=vorn-brume/1, sentry_key=<public>
//                  [, sentry_secret=<secret>]
// and a body of three lines, each a compact JSON text followed by '\n':
//   {"event_id":"<32 hex>","sent_at":"<RFC 3339 UTC>"}              envelope header
//   {"type":"event","length":<bytes of the payload>}                 item header
//   {"event_id":...,"timestamp":<Unix seconds>,"platform":"native",  the event
//    "level":...,"logger":"vorn-db","message":{"formatted":...},
//    "release":...,"server_name":...,"tags":{...},"sdk":{...}}
// A 2xx answer is success. 429 (or 503) with Retry-After makes the client drop events for
// that many seconds (60 without the header), as the protocol asks.
#include "brume/brume.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>

#include "base/clock.h"
#include "base/quote.h"
#include "vid/vid.h"

namespace vorn::brume {

namespace {

constexpr std::string_view kSDKName = "vorn-brume";
constexpr std::string_view kSDKVersion = "1";

Error badDSN(std::string_view text, std::string_view why) {
  return Errorf("brume: invalid DSN {}: {}", Quote(text), why);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every socket curl opens for us is close-on-exec: the node re-executes itself.
curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The descriptors open in this process, ascending.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Marks close-on-exec the descriptors opened since `before` was taken. The HTTP library's
// multi handle opens a socket pair for its wake-ups, which no option of it reaches; every
// descriptor of ours already is close-on-exec.
void closeOnExecSince(const std::vector<int>& before) {
  for (int fd : openDescriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

bool numericHost(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One name lookup, run on a thread of its own so that a slow name server never holds up a
// stopping client. The thread and the asking transfer share it; whichever of them is last
// frees the answer (a lookup given up is freed by its thread when the answer comes).
struct lookup {
  Mutex mu;
  std::condition_variable cv;
  bool done = false, abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
};

void runLookup(const std::shared_ptr<lookup>& lk, const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  MutexLock g(lk->mu);
  if (lk->abandoned) {
    if (rc == 0) ::freeaddrinfo(res);
    return;
  }
  lk->rc = rc;
  lk->result = rc == 0 ? res : nullptr;
  lk->done = true;
  lk->cv.notify_all();
}

}  // namespace

// The DSN's host is looked up here and handed to the HTTP library as a fixed address list
// (CURLOPT_RESOLVE): the library's own resolver opens a socket pair without close-on-exec for
// every lookup, and the node re-executes itself. The C library's resolver opens everything
// close-on-exec. The entry is "host:port:addr[,addr...]", IPv6 addresses in brackets; a host
// given as an address needs no entry (empty result).
Result<std::string> Client::pinnedAddresses() const {
  if (numericHost(dsn_.Host)) return std::string();
  auto lk = std::make_shared<lookup>();
  std::thread([lk, host = dsn_.Host, service = std::to_string(dsn_.Port)] { runLookup(lk, host, service); }).detach();
  const auto deadline = std::chrono::steady_clock::now() + options_.Timeout;
  UniqueLock g(lk->mu);
  while (!lk->done) {
    if (stopping_.load() || std::chrono::steady_clock::now() >= deadline) {
      lk->abandoned = true;
      return Errorf("brume: looking up {} timed out", Quote(dsn_.Host));
    }
    lk->cv.wait_for(g.native(), std::chrono::milliseconds(100));  // wake now and then to notice a stop
  }
  int rc = lk->rc;
  if (rc != 0) return Errorf("brume: cannot look up {}: {}", Quote(dsn_.Host), ::gai_strerror(rc));
  std::string entry = fmt::format("{}:{}:", dsn_.Host, dsn_.Port);
  bool first = true;
  for (addrinfo* a = lk->result; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (!first) entry += ',';
    entry += a->ai_family == AF_INET6 ? fmt::format("[{}]", text) : std::string(text);
    first = false;
  }
  ::freeaddrinfo(lk->result);
  lk->result = nullptr;
  if (first) return Errorf("brume: {} has no address", Quote(dsn_.Host));
  return entry;
}

std::string DSN::EnvelopeURL() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return fmt::format("{}://{}:{}{}/api/{}/envelope/", Scheme, host, Port, Path, ProjectID);
}

Result<DSN> ParseDSN(std::string_view text) {
  DSN d;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return badDSN(text, "no scheme");
  d.Scheme = std::string(text.substr(0, sep));
  if (d.Scheme != "http" && d.Scheme != "https") return badDSN(text, "the scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return badDSN(text, "no public key");
  std::string_view user = authority.substr(0, at), hostPort = authority.substr(at + 1);
  size_t colon = user.find(':');
  d.PublicKey = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.SecretKey = std::string(user.substr(colon + 1));
  if (d.PublicKey.empty()) return badDSN(text, "no public key");

  std::string_view port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return badDSN(text, "unclosed IPv6 address");
    d.Host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return badDSN(text, "bad port");
      port = after.substr(1);
      if (port.empty()) return badDSN(text, "bad port");
    }
  } else {
    size_t pc = hostPort.rfind(':');
    d.Host = std::string(hostPort.substr(0, pc));
    if (pc != std::string_view::npos) {
      port = hostPort.substr(pc + 1);
      if (port.empty()) return badDSN(text, "bad port");
    }
  }
  if (d.Host.empty()) return badDSN(text, "no host");
  d.Port = d.Scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
      return badDSN(text, "bad port");
    }
    d.Port = p;
  }
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 == path.size()) return badDSN(text, "no project id");
  d.ProjectID = std::string(path.substr(last + 1));
  d.Path = std::string(path.substr(0, last));
  return d;
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  ASSIGN_OR_RETURN(DSN dsn, ParseDSN(options.DSN));
  if (options.ServerName.empty()) options.ServerName = hostName();
  if (options.QueueSize == 0) options.QueueSize = 1;
  curlGlobalInit();
  std::unique_ptr<Client> c(new Client(std::move(options), std::move(dsn)));
  std::vector<int> before = openDescriptors();
  c->multi_ = curl_multi_init();
  closeOnExecSince(before);
  c->curl_ = curl_easy_init();
  if (c->curl_ == nullptr || c->multi_ == nullptr) return Errorf("brume: cannot start the HTTP client");
  c->worker_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->run(stop); });
  return c;
}

Client::Client(Options options, DSN dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      url_(dsn_.EnvelopeURL()),
      authHeader_(fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}{}", kSDKName,
                              kSDKVersion, dsn_.PublicKey,
                              dsn_.SecretKey.empty() ? "" : ", sentry_secret=" + dsn_.SecretKey)) {}

Client::~Client() {
  stopping_.store(true);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

bool Client::Capture(Event event) {
  {
    MutexLock lock(mu_);
    if (queue_.size() >= options_.QueueSize || std::chrono::steady_clock::now() < quietUntil_) {
      dropped_.fetch_add(1);
      return false;
    }
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  UniqueLock lock(mu_);
  return cv_.wait_for(lock.native(), timeout,
                      [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return queue_.empty() && !inFlight_; });
}

std::string Client::Envelope(const Event& event, std::string_view eventID, double timestamp) const {
  JSONWriter p(0);
  p.BeginObject();
  p.Key("event_id");
  p.String(eventID);
  p.Key("timestamp");
  p.Double(timestamp);
  p.Key("platform");
  p.String("native");
  p.Key("level");
  p.String(event.Level);
  p.Key("logger");
  p.String("vorn-db");
  p.Key("message");
  p.BeginObject();
  p.Key("formatted");
  p.String(event.Message);
  p.EndObject();
  if (!options_.Release.empty()) {
    p.Key("release");
    p.String(options_.Release);
  }
  if (!options_.ServerName.empty()) {
    p.Key("server_name");
    p.String(options_.ServerName);
  }
  if (!event.Tags.empty()) {
    p.Key("tags");
    p.BeginObject();
    for (const auto& [k, v] : event.Tags) {
      p.Key(k);
      p.String(v);
    }
    p.EndObject();
  }
  p.Key("sdk");
  p.BeginObject();
  p.Key("name");
  p.String(kSDKName);
  p.Key("version");
  p.String(kSDKVersion);
  p.EndObject();
  p.EndObject();
  std::string payload = p.Take();

  std::string out;
  out += "{\"event_id\":";
  AppendJSONString(out, eventID);
  out += ",\"sent_at\":";
  AppendJSONString(out, rfc3339(std::chrono::system_clock::now()));
  out += "}\n{\"type\":\"event\",\"length\":";
  out += std::to_string(payload.size());
  out += "}\n";
  out += payload;
  out += '\n';
  return out;
}

bool Client::post(const std::string& body) {
  CURL* h = static_cast<CURL*>(curl_);
  Result<std::string> pin = pinnedAddresses();
  if (!pin.has_value()) return false;
  curl_slist* resolve = pin->empty() ? nullptr : curl_slist_append(nullptr, pin->c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, authHeader_.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vorn-brume/1");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::min<int64_t>(options_.Timeout.count(), 3000)));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  CURLM* multi = static_cast<CURLM*>(multi_);
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, h) == CURLM_OK) {
    for (int running = 1; running > 0;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
      if (stopping_.load()) break;  // abandoned: the client is going away
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
    curl_multi_remove_handle(multi, h);
  }
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(resolve);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK && (status == 429 || status == 503)) {
    curl_off_t wait = 0;
    if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &wait) != CURLE_OK || wait <= 0) wait = 60;
    MutexLock lock(mu_);
    quietUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  }
  return rc == CURLE_OK && status >= 200 && status < 300;
}

void Client::run(std::stop_token stop) {
  UniqueLock lock(mu_);
  for (;;) {
    cv_.wait(lock.native(), stop, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    bool quiet = std::chrono::steady_clock::now() < quietUntil_;
    inFlight_ = true;
    lock.unlock();
    if (quiet) {
      dropped_.fetch_add(1);
    } else {
      std::string id = vid::New();
      double ts = double(NowUnixMs()) / 1000.0;
      if (post(Envelope(ev, id, ts))) {
        sent_.fetch_add(1);
      } else {
        failed_.fetch_add(1);
      }
    }
    lock.lock();
    inFlight_ = false;
    cv_.notify_all();
  }
}

std::function<void(std::string_view, std::string_view)> LogHook(std::shared_ptr<Client> client, bool all) {
  return [client = std::move(client), all](std::string_view level, std::string_view message) {
    bool warn = level == "WARN", error = level == "ERROR";
    if (!all && !warn && !error) return;
    Event ev;
    ev.Level = warn ? "warning" : error ? "error" : "info";
    ev.Message = std::string(message);
    client->Capture(std::move(ev));
  };
}

std::shared_ptr<Client> StartReporting(Options options, const std::function<void(const std::string&)>& warn) {
  auto c = Client::New(std::move(options));
  if (!c.has_value()) {
    warn(fmt::format("brume reporting off: {}", c.error().message()));
    return nullptr;
  }
  return std::shared_ptr<Client>(std::move(*c));
}

}  // namespace vorn::brume
