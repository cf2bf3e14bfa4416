// Tests of the reloading TLS configuration with certificates made here: the start-up check,
// a replaced pair seen by the next handshake, broken or invalid replacements ignored while the
// last good certificate is valid, the refusal of TLS 1.1, data through the stream, and a
// handshake run without waiting.
#include "server/tls.h"
#include "server/tls_testing.h"
#include "testing/testing.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace vorn::server {
namespace {

const bool kNoSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

void writeFile(const std::string& path, const std::string& data) { testing::WriteBytes(path, data); }

struct Handshake {
  bool ok = false;
  long serial = -1;
  Error serverErr;
};

// One connection over a socket pair: the server side through cfg, the client side with
// OpenSSL directly, limited to maxVersion when it is set (and then willing to go down to
// TLS 1.0). A successful handshake exchanges one message each way.
Handshake connect(TLSConfig& cfg, int maxVersion = 0) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Handshake h;
  std::thread server([&] {
    Result<std::unique_ptr<TLSStream>> s = cfg.Handshake(sv[0]);
    if (!s) {
      h.serverErr = s.error();
      return;
    }
    char b[5];
    size_t got = 0;
    while (got < 5) {
      Result<size_t> n = (*s)->ReadSome(b + got, 5 - got);
      if (!n || *n == 0) {
        h.serverErr = Error::New("test: server read failed");
        return;
      }
      got += *n;
    }
    if (std::string_view(b, 5) != "ping!") h.serverErr = Error::New("test: wrong request");
    h.serverErr = (*s)->WriteAll("pong!");
  });

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (maxVersion != 0) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, sv[1]);
  if (SSL_connect(ssl) == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    h.serial = ASN1_INTEGER_get(X509_get0_serialNumber(peer));
    X509_free(peer);
    char b[5];
    h.ok = SSL_write(ssl, "ping!", 5) == 5 && SSL_read(ssl, b, 5) == 5 &&
           std::string_view(b, 5) == "pong!";
  }
  ERR_clear_error();
  ::shutdown(sv[1], SHUT_RDWR);
  server.join();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(sv[0]);
  ::close(sv[1]);
  return h;
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    base_ = std::time(nullptr);
    now_ = base_;
    opts_.NowUnix = [this] { return now_.load(); };
  }
  void install(const PEMPair& p) {
    writeFile(cert_, p.cert);
    writeFile(key_, p.key);
  }

  testing::TempDir tmp_{"vorn-tls-test"};
  std::string dir_, cert_, key_;
  time_t base_;
  std::atomic<int64_t> now_;
  TLSOptions opts_;
};

TEST_F(TLSTest, StartUpRefusesWhatCannotServe) {
  install(makePair(1, base_ - 7200, base_ - 3600));
  Result<std::shared_ptr<TLSConfig>> expired = ReloadingTLS(cert_, key_, opts_);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(ErrCertNotValid));
  EXPECT_EQ(expired.error().message(), "TLS certificate is not currently valid");

  install(makePair(2, base_ + 3600, base_ + 7200));
  EXPECT_TRUE(ReloadingTLS(cert_, key_, opts_).error().Is(ErrCertNotValid));

  PEMPair a = makePair(3, base_ - 60, base_ + 3600), b = makePair(4, base_ - 60, base_ + 3600);
  writeFile(cert_, a.cert);
  writeFile(key_, b.key);
  EXPECT_EQ(ReloadingTLS(cert_, key_, opts_).error().message(),
            "tls: private key does not match certificate");

  writeFile(cert_, "not a certificate");
  EXPECT_TRUE(ReloadingTLS(cert_, key_, opts_).error().message().starts_with(
      "tls: no certificate found in"));

  Result<std::shared_ptr<TLSConfig>> missing = ReloadingTLS(dir_ + "/absent.pem", key_, opts_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Errno(), 0);
}

TEST_F(TLSTest, ReplacedFilesServeTheNextHandshake) {
  install(makePair(1, base_ - 60, base_ + 3600));
  Result<std::shared_ptr<TLSConfig>> cfg = ReloadingTLS(cert_, key_, opts_);
  ASSERT_OK(cfg);
  Handshake h = connect(**cfg);
  ASSERT_TRUE(h.ok) << h.serverErr.message();
  EXPECT_EQ(h.serial, 1);

  install(makePair(2, base_ - 60, base_ + 1800));
  EXPECT_EQ(connect(**cfg).serial, 2);

  // Replacements that cannot serve are ignored: the last good certificate stays.
  install(makePair(3, base_ - 7200, base_ - 3600));  // expired
  EXPECT_EQ(connect(**cfg).serial, 2);
  install(makePair(4, base_ + 3600, base_ + 7200));  // not yet valid
  EXPECT_EQ(connect(**cfg).serial, 2);
  PEMPair a = makePair(5, base_ - 60, base_ + 3600), b = makePair(6, base_ - 60, base_ + 3600);
  writeFile(cert_, a.cert);  // a key that does not match
  writeFile(key_, b.key);
  EXPECT_EQ(connect(**cfg).serial, 2);
  std::filesystem::remove(cert_);
  std::filesystem::remove(key_);
  Handshake kept = connect(**cfg);
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.serial, 2);

  // Once the kept certificate has expired, handshakes fail until a valid pair is back.
  now_ = base_ + 1800;
  Handshake none = connect(**cfg);
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.serverErr.Is(ErrNoValidCert)) << none.serverErr.message();
  EXPECT_EQ(none.serverErr.message(), "no valid TLS certificate is available");

  install(makePair(7, base_ + 1000, base_ + 9000));
  EXPECT_EQ(connect(**cfg).serial, 7);
}

TEST_F(TLSTest, OneFileHoldsChainAndKey) {
  PEMPair p = makePair(9, base_ - 60, base_ + 3600);
  writeFile(cert_, p.key + p.cert);  // the key first: blocks are found by their names
  Result<std::shared_ptr<TLSConfig>> cfg = ReloadingTLS(cert_, cert_, opts_);
  ASSERT_OK(cfg);
  EXPECT_EQ(connect(**cfg).serial, 9);
}

TEST_F(TLSTest, OldProtocolsAreRefused) {
  install(makePair(1, base_ - 60, base_ + 3600));
  std::shared_ptr<TLSConfig> cfg = ReloadingTLS(cert_, key_, opts_).value();
  Handshake old = connect(*cfg, TLS1_1_VERSION);
  EXPECT_FALSE(old.ok);
  EXPECT_NE(old.serverErr.message().find("unsupported protocol"), std::string::npos)
      << old.serverErr.message();
  Handshake tls12 = connect(*cfg, TLS1_2_VERSION);
  EXPECT_TRUE(tls12.ok) << tls12.serverErr.message();
  EXPECT_EQ(tls12.serial, 1);
}

TEST_F(TLSTest, StreamCarriesLargeWritesAndSeesTheEnd) {
  install(makePair(1, base_ - 60, base_ + 3600));
  std::shared_ptr<TLSConfig> cfg = ReloadingTLS(cert_, key_, opts_).value();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string payload(300000, 'q');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char('a' + i % 26);
  std::string echoed;
  Error serverErr;
  std::thread server([&] {
    auto s = cfg->Handshake(sv[0]);
    if (!s) {
      serverErr = s.error();
      return;
    }
    serverErr = (*s)->WriteAll(payload);
    char b[4096];
    for (;;) {  // the client's close reads as the end of the stream
      Result<size_t> n = (*s)->ReadSome(b, sizeof b);
      if (!n) {
        serverErr = n.error();
        return;
      }
      if (*n == 0) return;
      echoed.append(b, *n);
    }
  });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, sv[1]);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string got;
  char b[16384];
  while (got.size() < payload.size()) {
    int n = SSL_read(ssl, b, sizeof b);
    ASSERT_GT(n, 0);
    got.append(b, size_t(n));
  }
  EXPECT_EQ(got, payload);
  ASSERT_EQ(SSL_write(ssl, "bye", 3), 3);
  SSL_shutdown(ssl);
  ::shutdown(sv[1], SHUT_WR);
  server.join();
  EXPECT_OK(serverErr);
  EXPECT_EQ(echoed, "bye");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Waits until fd can go on as the handshake or read asks (a bound on a hung test).
void waitFor(int fd, TLSStream::Progress p) {
  pollfd pf{fd, short(p == TLSStream::Progress::WantWrite ? POLLOUT : POLLIN), 0};
  ASSERT_GT(::poll(&pf, 1, 30000), 0);
}

// A handshake from Accept never blocks: with nothing from the client it asks for input, it
// completes as the client's bytes come, the first bytes of the protocol are gathered ahead in
// pieces and handed out first by the ordinary reads, and a client that closes after its
// handshake reads as closed.
TEST_F(TLSTest, AcceptedHandshakeNeverWaits) {
  install(makePair(1, base_ - 60, base_ + 3600));
  std::shared_ptr<TLSConfig> cfg = ReloadingTLS(cert_, key_, opts_).value();
  struct testCase {
    const char* name;
    std::vector<std::string> sends;  // one TLS record each
    std::string want;                // what the server gathers ahead
    bool closes;                     // the client closes after its sends
  };
  const testCase cases[] = {
      {"one record", {"ping!"}, "ping!", false},
      {"the bytes in three records", {"pi", "n", "g!"}, "ping!", false},
      {"more than is wanted", {"ping!and more"}, "ping!", false},
      {"closed after the handshake", {}, "", true},
  };
  for (const testCase& tc : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_OK_AND_ASSIGN(std::unique_ptr<TLSStream> s, cfg->Accept(sv[0]));
    ASSERT_OK_AND_ASSIGN(TLSStream::Progress first, s->Advance());
    EXPECT_EQ(first, TLSStream::Progress::WantRead) << tc.name;

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sv[1]);
    std::string reply;
    std::thread client([&] {
      if (SSL_connect(ssl) != 1) return;
      for (const std::string& piece : tc.sends) {
        if (SSL_write(ssl, piece.data(), int(piece.size())) != int(piece.size())) return;
      }
      if (tc.closes) {
        ::shutdown(sv[1], SHUT_WR);
        return;
      }
      char b[5];
      if (SSL_read(ssl, b, 5) == 5) reply.assign(b, 5);
    });

    TLSStream::Progress step = first;
    while (step != TLSStream::Progress::Done) {
      waitFor(sv[0], step);
      ASSERT_OK_AND_ASSIGN(step, s->Advance());
    }
    Result<std::string_view> held = s->ReadAhead(5);
    while (held && held->size() < 5) {
      waitFor(sv[0], TLSStream::Progress::WantRead);
      held = s->ReadAhead(5);
    }
    if (tc.closes) {
      ASSERT_FALSE(held.has_value()) << tc.name;
      EXPECT_TRUE(held.error().Is(ErrPeerClosed)) << held.error().message();
    } else {
      ASSERT_TRUE(held.has_value()) << held.error().message();
      EXPECT_EQ(*held, tc.want) << tc.name;
      s->Settle();
      char b[16] = {};
      ASSERT_OK_AND_ASSIGN(size_t n, s->ReadSome(b, sizeof b));
      EXPECT_EQ(std::string_view(b, n), tc.want) << tc.name;
      EXPECT_OK(s->WriteAll("pong!"));
    }
    client.join();
    if (!tc.closes) {
      EXPECT_EQ(reply, "pong!") << tc.name;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    s.reset();
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

}  // namespace
}  // namespace vorn::server
