// The error-reporting client against a fake Sentry endpoint on the loopback interface.
#include "brume/brume.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/fake_http.h"
#include "testing/testing.h"

namespace vorn::brume {
namespace {

using FakeEndpoint = testing::FakeHTTP;
using Request = testing::FakeHTTP::Request;

// The three lines of an envelope, parsed.
struct Parsed {
  nlohmann::json header, item, event;
  // Byte length of the event line without its closing newline. It is taken from the raw text
  // because serialising the parsed JSON again could give another length.
  size_t payloadSize = 0;
};

// Splits at the first two newlines and expects a third at the very end. With "{}\n{}\n{}\n", l1 is
// 2, l2 is 5 and the size is 9, so the item is two bytes from 3 and the payload two bytes from 6.
// The checks are EXPECT because ASSERT needs a void function; malformed JSON throws, which fails
// the running test.
Parsed parseEnvelope(const std::string& body) {
  Parsed p;
  size_t l1 = body.find('\n'), l2 = body.find('\n', l1 + 1);
  EXPECT_NE(l2, std::string::npos);
  EXPECT_EQ(body.back(), '\n');
  p.header = nlohmann::json::parse(body.substr(0, l1));
  p.item = nlohmann::json::parse(body.substr(l1 + 1, l2 - l1 - 1));
  std::string payload = body.substr(l2 + 1, body.size() - l2 - 2);
  p.payloadSize = payload.size();
  p.event = nlohmann::json::parse(payload);
  return p;
}

// The port comes from the running endpoint, and project 42 reappears in the request path as
// /api/42/envelope/. The default queue is far larger than the few events a test sends, so only a
// test that passes its own size sees drops.
Options optionsFor(const FakeEndpoint& ep, size_t queue = 256) {
  Options o;
  o.DSN = fmt::format("http://pubkey@127.0.0.1:{}/42", ep.Port());
  o.Release = "vorn-db-server@0.3.18";
  o.ServerName = "node-1";
  o.QueueSize = queue;
  return o;
}

// Accepted rows pin how the URL is rebuilt: a missing port becomes 80 or 443, a path prefix stays
// in front of /api, IPv6 brackets are kept and the query is dropped. Refused rows each break one
// part, such as an empty key, host, project or port, or port 70000, which is above 65535.
TEST(DSN, Parsing) {
  struct Case {
    const char* text;
    const char* url;  // nullptr: refused
    const char* key;
    const char* secret;
  } cases[] = {
      {"http://pubkey@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "pubkey", ""},
      {"https://k:s@brume.example.com/sub/path/7", "https://brume.example.com:443/sub/path/api/7/envelope/", "k", "s"},
      {"http://k@[::1]:8080/3?x=1", "http://[::1]:8080/api/3/envelope/", "k", ""},
      {"http://k@host/9", "http://host:80/api/9/envelope/", "k", ""},
      {"", nullptr, nullptr, nullptr},
      {"not a dsn", nullptr, nullptr, nullptr},
      {"ftp://k@h/1", nullptr, nullptr, nullptr},
      {"http://h:1/1", nullptr, nullptr, nullptr},
      {"http://@h/1", nullptr, nullptr, nullptr},
      {"http://k@h:1/", nullptr, nullptr, nullptr},
      {"http://k@h:1", nullptr, nullptr, nullptr},
      {"http://k@/1", nullptr, nullptr, nullptr},
      {"http://k@h:x/1", nullptr, nullptr, nullptr},
      {"http://k@h:70000/1", nullptr, nullptr, nullptr},
      {"http://k@h:/1", nullptr, nullptr, nullptr},
      {"http://k@[::1/1", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto d = ParseDSN(c.text);
    if (c.url == nullptr) {
      ASSERT_FALSE(d.has_value()) << c.text;
      // rfind with position 0 can match only at the start, so this is a prefix test; the reason
      // after the prefix is left open.
      EXPECT_EQ(d.error().message().rfind("brume: invalid DSN ", 0), 0u) << d.error().message();
      continue;
    }
    ASSERT_OK(d) << c.text;
    EXPECT_EQ(d->EnvelopeURL(), c.url);
    EXPECT_EQ(d->PublicKey, c.key);
    EXPECT_EQ(d->SecretKey, c.secret);
  }
}

// Events are posted in the background, so the flush has to succeed before the requests are read.
// Index 0 is then the first event captured.
TEST(Client, PostsOneEnvelopePerEventEachInItsOwnScope) {
  FakeEndpoint ep;
  auto c = Client::New(optionsFor(ep));
  ASSERT_OK(c);
  ASSERT_TRUE((*c)->Capture(Event{"first <&>", "warning", {{"a", "1"}, {"b", "2"}}}));
  ASSERT_TRUE((*c)->Capture(Event{"second", "error", {}}));
  ASSERT_TRUE((*c)->Flush(std::chrono::seconds(30)));
  EXPECT_EQ((*c)->Sent(), 2u);
  auto reqs = ep.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const Request& r : reqs) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/api/42/envelope/");
    EXPECT_NE(r.Headers.find("Content-Type: application/x-sentry-envelope"), std::string::npos);
    EXPECT_NE(r.Headers.find("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=vorn-brume/1, sentry_key=pubkey"),
              std::string::npos)
        << r.Headers;
  }
  Parsed first = parseEnvelope(reqs[0].Body), second = parseEnvelope(reqs[1].Body);
  EXPECT_EQ(first.item["type"], "event");
  // The length in the item line has to equal the bytes of the payload, closing newline excluded,
  // or a reader that goes by the length would cut the event at the wrong place.
  EXPECT_EQ(first.item["length"], first.payloadSize);
  EXPECT_EQ(first.header["event_id"], first.event["event_id"]);
  EXPECT_EQ(first.event["event_id"].get<std::string>().size(), 32u);
  EXPECT_NE(first.event["event_id"], second.event["event_id"]);
  EXPECT_EQ(first.event["message"]["formatted"], "first <&>");
  EXPECT_EQ(first.event["level"], "warning");
  EXPECT_EQ(first.event["release"], "vorn-db-server@0.3.18");
  EXPECT_EQ(first.event["server_name"], "node-1");
  // nlohmann turns a list of pairs that start with strings into an object, so this compares keys
  // and values without regard to order.
  EXPECT_EQ(first.event["tags"], (nlohmann::json{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(first.event["timestamp"].is_number());
  EXPECT_EQ(second.event["message"]["formatted"], "second");
  EXPECT_EQ(second.event["level"], "error");
  EXPECT_FALSE(second.event.contains("tags"));  // nothing of the first event's scope
}

// WARN has to arrive as "warning", and with all set DEBUG arrives as "info". Without all, the two
// lower levels must leave no request.
TEST(Client, LogHookSendsWarningsAndErrorsOrEverything) {
  struct Case {
    bool all;
    std::vector<std::pair<std::string, std::string>> want;  // (level, message) received
  } cases[] = {
      {false, {{"warning", "disk low"}, {"error", "merge failed"}}},
      {true,
       {{"info", "node started (root /data)"}, {"info", "debug line"}, {"warning", "disk low"}, {"error", "merge failed"}}},
  };
  for (const Case& c : cases) {
    FakeEndpoint ep;
    auto client = Client::New(optionsFor(ep));
    ASSERT_OK(client);
    // Shared ownership lets the test flush the same client that the hook reports to.
    std::shared_ptr<Client> shared(std::move(*client));
    auto hook = LogHook(shared, c.all);
    hook("INFO", "node started (root /data)");
    hook("DEBUG", "debug line");
    hook("WARN", "disk low");
    hook("ERROR", "merge failed");
    ASSERT_TRUE(shared->Flush(std::chrono::seconds(30)));
    std::vector<std::pair<std::string, std::string>> got;
    for (const Request& r : ep.Requests()) {
      Parsed p = parseEnvelope(r.Body);
      got.emplace_back(p.event["level"], p.event["message"]["formatted"]);
    }
    // Comparing whole vectors checks the order and also that nothing extra was sent.
    EXPECT_EQ(got, c.want) << "all=" << c.all;
  }
}

// A bad DSN gives a null client and one warning with the DSN and the reason. The second half
// reuses the same vector, so a size still at 1 shows that a good DSN warns about nothing.
TEST(Client, InvalidDSNTurnsReportingOff) {
  std::vector<std::string> warnings;
  Options o;
  o.DSN = "http://nokey.example.com/1";
  auto c = StartReporting(o, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "brume reporting off: brume: invalid DSN \"http://nokey.example.com/1\": no public key");

  FakeEndpoint ep;
  auto ok = StartReporting(optionsFor(ep), [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(warnings.size(), 1u);
}

// With a queue of 2, one event is in flight and two wait, so the fourth is refused at once. That
// accounts for Dropped being 1 and Sent being 3 at the end.
TEST(Client, BoundedQueueDropsInsteadOfBlocking) {
  FakeEndpoint ep;
  ep.Hold();
  auto c = Client::New(optionsFor(ep, 2));
  ASSERT_OK(c);
  ASSERT_TRUE((*c)->Capture(Event{"in flight", "error", {}}));
  // Without this wait the first event could still occupy a queue slot, and "queued 2" would be
  // refused instead of "dropped".
  ep.WaitFor(1);  // the worker holds the first event
  EXPECT_TRUE((*c)->Capture(Event{"queued 1", "error", {}}));
  EXPECT_TRUE((*c)->Capture(Event{"queued 2", "error", {}}));
  EXPECT_FALSE((*c)->Capture(Event{"dropped", "error", {}}));
  EXPECT_EQ((*c)->Dropped(), 1u);
  EXPECT_FALSE((*c)->Flush(std::chrono::milliseconds(1)));  // the answer is still held back
  // Has to come before the long flush, which would otherwise run into its 30 seconds.
  ep.Release();
  ASSERT_TRUE((*c)->Flush(std::chrono::seconds(30)));
  EXPECT_EQ((*c)->Sent(), 3u);
  std::vector<std::string> got;
  for (const Request& r : ep.Requests()) got.push_back(parseEnvelope(r.Body).event["message"]["formatted"]);
  EXPECT_EQ(got, (std::vector<std::string>{"in flight", "queued 1", "queued 2"}));
}

// A true Flush means the queue was worked off, not that the events were accepted: after the 500 it
// succeeds while Failed rises to 1 and Sent stays 0.
TEST(Client, RefusalsCountAsFailedAndRetryAfterQuietens) {
  FakeEndpoint ep;
  ep.SetStatus(500);
  auto c = Client::New(optionsFor(ep));
  ASSERT_OK(c);
  ASSERT_TRUE((*c)->Capture(Event{"x", "error", {}}));
  ASSERT_TRUE((*c)->Flush(std::chrono::seconds(30)));
  EXPECT_EQ((*c)->Failed(), 1u);
  EXPECT_EQ((*c)->Sent(), 0u);

  // After a 429 with a Retry-After of an hour, Capture refuses new events at once, so the
  // endpoint's count stays at 2.
  ep.SetStatus(429, "Retry-After: 3600\r\n");
  ASSERT_TRUE((*c)->Capture(Event{"limited", "error", {}}));
  ASSERT_TRUE((*c)->Flush(std::chrono::seconds(30)));
  EXPECT_EQ((*c)->Failed(), 2u);
  EXPECT_FALSE((*c)->Capture(Event{"while quiet", "error", {}}));
  EXPECT_EQ(ep.Requests().size(), 2u);
}

TEST(Client, StopsWithARequestInFlight) {
  FakeEndpoint ep;
  ep.Hold();
  auto c = Client::New(optionsFor(ep));
  ASSERT_OK(c);
  ASSERT_TRUE((*c)->Capture(Event{"stuck", "error", {}}));
  ep.WaitFor(1);
  EXPECT_FALSE((*c)->Flush(std::chrono::milliseconds(1)));
  // Release comes only after this line, so a destructor that waited for the answer would hang the
  // test here.
  c->reset();  // abandons the held request instead of waiting for its answer
  ep.Release();
}

// Tags are compared as an ordered list, which the fixed indexes 0 and 3 below rely on. Values
// other than "metric" must be plain digits, so a minus sign or a decimal point fails.
TEST(Metrics, EventCarriesTheProcessFigures) {
  Event ev = MetricsEvent();
  EXPECT_EQ(ev.Message, "node-metrics");
  EXPECT_EQ(ev.Level, "info");
  std::vector<std::string> names;
  for (const auto& [k, v] : ev.Tags) {
    names.push_back(k);
    if (k != "metric") {
      EXPECT_FALSE(v.empty());
      EXPECT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << k << "=" << v;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"metric", "heap_mb", "sys_mb", "threads", "gc_cycles"}));
  EXPECT_EQ(ev.Tags[0].second, "node");
  EXPECT_GE(std::stoll(ev.Tags[3].second), 1);
}

}  // namespace
}  // namespace vorn::brume

namespace vorn::brume {
namespace {

// Every descriptor open while the client works is close-on-exec (the node re-executes
// itself), including those the HTTP library opens for its own use.
TEST(Client, DescriptorsAreCloseOnExec) {
  std::set<int> inherited;  // whatever the test runner was started with
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    inherited.insert(std::stoi(entry.path().filename().string()));
  }
  // Created after the snapshot, so the endpoint's own descriptors are held to the same rule as the
  // client's.
  FakeEndpoint ep;
  ep.Hold();
  auto c = Client::New(optionsFor(ep));
  ASSERT_OK(c);
  ASSERT_TRUE((*c)->Capture(Event{"x", "error", {}}));
  ep.WaitFor(1);  // a transfer is in progress: its sockets are open now
  std::vector<int> leaking;
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (inherited.count(fd) != 0) continue;
    // A descriptor closed since it was listed gives -1 here and is passed over.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      leaking.push_back(fd);
      // With an error code, a link that has vanished gives an empty name instead of an exception.
      std::error_code ec;
      names += " " + std::filesystem::read_symlink(entry.path(), ec).string();
    }
  }
  // The results are judged only after the endpoint is released, so a failure leaves no request
  // held.
  ep.Release();
  EXPECT_TRUE((*c)->Flush(std::chrono::seconds(30)));
  EXPECT_TRUE(leaking.empty()) << "descriptors without FD_CLOEXEC:" << names;
}

}  // namespace
}  // namespace vorn::brume

// Every socket pair made in this process passes here (the HTTP library's calls included); the
// ones made without close-on-exec are counted.
namespace {
// Atomic because the client's background work can make pairs while the test thread reads the
// count.
std::atomic<int> socketPairsWithoutCloexec{0};
}  // namespace

// A definition in the program takes the place of the C library's for dynamically linked callers
// too. It enters the kernel directly, since calling socketpair by name would recurse; syscall sets
// errno and returns -1 on failure, as callers expect.
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) {
  int rc = int(::syscall(SYS_socketpair, domain, type, protocol, sv));
  // Counting at creation catches a pair that gets its flag by a later fcntl, which a scan of
  // /proc/self/fd could miss.
  if (rc == 0 && (type & SOCK_CLOEXEC) == 0) socketPairsWithoutCloexec.fetch_add(1);
  return rc;
}

namespace vorn::brume {
namespace {

// A DSN that names its host (not an address) makes the client look the name up: that lookup
// opens no descriptor without close-on-exec, not even for a moment.
TEST(Client, NameLookupOpensNothingInheritable) {
  // Passing one byte less than the zeroed buffer keeps the name terminated even if it is cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) GTEST_SKIP() << "the host name " << host << " does not resolve";
  bool loopback = false;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    loopback = loopback || ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  ::freeaddrinfo(res);
  if (!loopback) GTEST_SKIP() << "the host name " << host << " is not 127.0.0.1";

  FakeEndpoint ep;
  Options o = optionsFor(ep);
  o.DSN = fmt::format("http://pubkey@{}:{}/42", host, ep.Port());
  auto c = Client::New(o);
  ASSERT_OK(c);
  // Cleared after the client is built, so pairs from earlier tests or from construction do not
  // count.
  socketPairsWithoutCloexec.store(0);
  for (int i = 0; i < 3; i++) ASSERT_TRUE((*c)->Capture(Event{fmt::format("e{}", i), "error", {}}));
  EXPECT_TRUE((*c)->Flush(std::chrono::seconds(30)));
  EXPECT_EQ((*c)->Sent(), 3u);
  EXPECT_EQ(ep.Requests().size(), 3u);
  EXPECT_EQ(socketPairsWithoutCloexec.load(), 0);
}

}  // namespace
}  // namespace vorn::brume
