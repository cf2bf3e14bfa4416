// OpenSSL server context with a certificate callback that reloads the pair per handshake, and
// the TLS stream over our socket I/O (EINTR retries, no SIGPIPE) through a BIO of its own.
#include "server/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/mutex.h"
#include "fsutil/fsutil.h"

namespace vorn::server {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the certificates along with the stack, so a chain owns what was pushed onto it.
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

struct CertPair {
  std::unique_ptr<X509, X509Free> leaf;
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;  // the certificates after the leaf
};

// Empties the calling thread's OpenSSL error queue, oldest entry first, into one line. A second
// call straight after it would answer "unknown error".
std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    if (!out.empty()) out += "; ";
    out += b;
  }
  return out.empty() ? "unknown error" : out;
}

// X509_cmp_time answers 0 for a date it can't read, so comparing with exactly -1 and 1 makes such
// a certificate count as not valid.
bool validAt(X509* leaf, time_t now) {
  return X509_cmp_time(X509_get0_notBefore(leaf), &now) == -1 &&
         X509_cmp_time(X509_get0_notAfter(leaf), &now) == 1;
}

// Builds the pair in a local object and returns it once parsing, key match and dates have all
// passed, so a failed reload leaves the pair in use untouched.
Result<CertPair> loadPair(const std::string& certPath, const std::string& keyPath, time_t now) {
  ERR_clear_error();
  ASSIGN_OR_RETURN(std::string certPEM, fsutil::ReadFile(certPath));
  std::string keyPEM;
  // One file may hold both; reading it once ensures that the certificate and the key come from the
  // same contents.
  if (keyPath == certPath) {
    keyPEM = certPEM;
  } else {
    ASSIGN_OR_RETURN(keyPEM, fsutil::ReadFile(keyPath));
  }
  CertPair p;
  std::unique_ptr<BIO, BIOFree> cb(BIO_new_mem_buf(certPEM.data(), int(certPEM.size())));
  if (!cb) return Errorf("tls: {}", opensslErrors());
  // The first certificate in the file is taken as the leaf; the loop below adds the rest to the
  // chain in file order.
  p.leaf.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!p.leaf) return Errorf("tls: no certificate found in {}", Quote(certPath));
  p.chain.reset(sk_X509_new_null());
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    // The stack takes ownership when the push succeeds; after a failure x must be freed here.
    if (!sk_X509_push(p.chain.get(), x)) {
      X509_free(x);
      return Errorf("tls: {}", opensslErrors());
    }
  }
  // The loop ends both at the end of the file and at a damaged certificate. "No start line" as the
  // last error means nothing more was found; another reason is reported. Peeking leaves the queue
  // intact for opensslErrors.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE)
    return Errorf("tls: bad certificate in {}: {}", Quote(certPath), opensslErrors());
  ERR_clear_error();

  std::unique_ptr<BIO, BIOFree> kb(BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size())));
  if (!kb) return Errorf("tls: {}", opensslErrors());
  p.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!p.key) {
    ERR_clear_error();
    return Errorf("tls: no private key found in {}", Quote(keyPath));
  }
  if (X509_check_private_key(p.leaf.get(), p.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match certificate");
  }
  if (!validAt(p.leaf.get(), now)) return ErrCertNotValid;
  return p;
}

// BIO over the socket stream.
BIO_METHOD* transportMethod();

}  // namespace

// The files to reload and the last good pair, shared by the handshakes of one TLSConfig. The mutex
// guards the pair; paths and options are set before the callback is installed.
struct TLSConfig::CertState {
  Mutex mu;
  std::string certPath, keyPath;
  TLSOptions opts;
  CertPair current ABSL_GUARDED_BY(mu);

  time_t now() const { return opts.NowUnix ? time_t(opts.NowUnix()) : std::time(nullptr); }

  // OpenSSL calls this during each handshake to choose the certificate; 1 goes on and 0 aborts.
  // The files are read under the mutex, so concurrent handshakes of one configuration take turns
  // here.
  static int callback(SSL* ssl, void* arg) {
    auto* st = static_cast<CertState*>(arg);
    MutexLock lock(st->mu);
    time_t now = st->now();
    Result<CertPair> fresh = loadPair(st->certPath, st->keyPath, now);
    ERR_clear_error();  // the reason a reload failed is not reported
    if (fresh) {
      // A failed reload falls back on the previous pair while its dates hold. Files caught halfway
      // through a replacement, say a new certificate beside the old key, thus don't stop service.
      st->current = std::move(*fresh);
    } else if (!st->current.leaf || !validAt(st->current.leaf.get(), now)) {
      // The handshake's note that no certificate could be served.
      if (auto* noCert = static_cast<bool*>(SSL_get_app_data(ssl))) *noCert = true;
      return 0;
    }
    CertPair& c = st->current;
    // The session takes its own references, so a later reload may replace current while this
    // connection lives. The last argument lets the pair override one already set.
    return SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), c.chain.get(), 1) == 1 ? 1 : 0;
  }
};

// What the BIO reads and writes through. TLSStream owns it and the BIO holds a plain pointer, so
// it must outlive the SSL object.
struct TLSStream::Transport {
  FdStream fd;
  Error last;  // the socket's own error behind a failed BIO call
  // After the handshake reads never wait inside the session: the stream waits for input
  // with its mutex released.
  bool nonblocking = false;
  // Writes wait for room in the socket; a handshake driven without waiting turns it off.
  bool writesWait = true;
  explicit Transport(int f) : fd(f) {}
};

namespace {

// The end of a BIO call on the socket: r bytes done, a retry when the socket had no room or
// no input yet, or the failure kept for the session's error (0 bytes read: the peer's end).
int transportDone(BIO* b, TLSStream::Transport* t, Result<size_t> r, size_t* done, bool reading) {
  // The retry flag is what makes SSL_get_error answer WANT_READ or WANT_WRITE; without it the same
  // result would count as a failure.
  if (!r && r.error().Is(ErrWouldBlock)) {
    reading ? BIO_set_retry_read(b) : BIO_set_retry_write(b);
    return 0;
  }
  if (!r) {
    // OpenSSL would report just a system call failure, so the real error is kept for sslError to
    // pick up.
    t->last = r.error();
    return 0;
  }
  if (*r == 0) return 0;
  *done = *r;
  return 1;
}

int transportWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* t = static_cast<TLSStream::Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const std::string_view bytes(data, n);
  if (!t->writesWait) return transportDone(b, t, t->fd.WriteNow(bytes), written, false);
  Error err = t->fd.WriteAll(bytes);
  // WriteAll sends everything or fails, so success reports the full n.
  return transportDone(b, t, err.ok() ? Result<size_t>(n) : Result<size_t>(err), written, false);
}

int transportRead(BIO* b, char* data, size_t n, size_t* got) {
  auto* t = static_cast<TLSStream::Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  return transportDone(b, t, t->nonblocking ? t->fd.ReadNow(data, n) : t->fd.ReadSome(data, n), got, true);
}

// OpenSSL flushes the BIO while handshaking and fails if that is refused. Nothing is buffered
// here, so answering 1 is enough.
long transportCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int transportCreate(BIO* b) {
  // BIO reads and writes are refused until the BIO is marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

int transportDestroy(BIO*) { return 1; }

BIO_METHOD* transportMethod() {
  // Built on first use and shared by every stream; initialisation of a function's static is
  // thread-safe in C++.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn socket");
    BIO_meth_set_write_ex(bm, transportWrite);
    BIO_meth_set_read_ex(bm, transportRead);
    BIO_meth_set_ctrl(bm, transportCtrl);
    BIO_meth_set_create(bm, transportCreate);
    BIO_meth_set_destroy(bm, transportDestroy);
    return bm;
  }();
  return m;
}

}  // namespace

TLSConfig::~TLSConfig() { SSL_CTX_free(ctx_); }

// Loads the pair once before any connection, so unreadable, mismatched or out-of-date files fail
// here and the callback starts with a pair to fall back on.
Result<std::shared_ptr<TLSConfig>> ReloadingTLS(const std::string& certPath,
                                                const std::string& keyPath, TLSOptions opts) {
  auto state = std::make_unique<TLSConfig::CertState>();
  state->certPath = certPath;
  state->keyPath = keyPath;
  state->opts = std::move(opts);
  ASSIGN_OR_RETURN(CertPair first, loadPair(certPath, keyPath, state->now()));
  {
    MutexLock l(state->mu);  // not shared yet: taken for the analysis
    state->current = std::move(first);
  }

  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->ctx_ = SSL_CTX_new(TLS_server_method());
  if (cfg->ctx_ == nullptr) return Errorf("tls: {}", opensslErrors());
  if (SSL_CTX_set_min_proto_version(cfg->ctx_, TLS1_2_VERSION) != 1)
    return Errorf("tls: {}", opensslErrors());
  // A peer that drops the connection without a close notification reads as an ordinary end.
  SSL_CTX_set_options(cfg->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  cfg->state_ = std::move(state);
  // The callback gets a plain pointer to the state, so the TLSConfig must live until the
  // handshakes begun from it have ended.
  SSL_CTX_set_cert_cb(cfg->ctx_, &TLSConfig::CertState::callback, cfg->state_.get());
  return cfg;
}

// Sets up a session without any socket traffic; the caller then drives the handshake through
// Advance. The descriptor stays the caller's to close.
Result<std::unique_ptr<TLSStream>> TLSConfig::Accept(int fd) {
  std::unique_ptr<TLSStream> s(new TLSStream());
  s->t_ = std::make_unique<TLSStream::Transport>(fd);
  s->t_->nonblocking = true;
  s->t_->writesWait = false;
  ERR_clear_error();
  s->ssl_ = SSL_new(ctx_);
  if (s->ssl_ == nullptr) return Errorf("tls: {}", opensslErrors());
  BIO* bio = BIO_new(transportMethod());
  if (bio == nullptr) return Errorf("tls: {}", opensslErrors());
  BIO_set_data(bio, s->t_.get());
  // Hands the BIO to the session for both directions, and SSL_free releases it.
  SSL_set_bio(s->ssl_, bio, bio);
  SSL_set_mode(s->ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Lets the certificate callback set noCert_ on this stream; the pointer is cleared when the
  // handshake ends.
  SSL_set_app_data(s->ssl_, &s->noCert_);
  SSL_set_accept_state(s->ssl_);
  return s;
}

// Moves the handshake as far as the socket allows. On WantRead or WantWrite the caller waits for
// that event and calls again; once finished, further calls return Done.
Result<TLSStream::Progress> TLSStream::Advance() {
  MutexLock lk(mu_);
  if (SSL_is_init_finished(ssl_)) return Progress::Done;
  // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a plain
  // "want read" into a failure.
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    SSL_set_app_data(ssl_, nullptr);
    return Progress::Done;
  }
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return Progress::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Progress::WantWrite;
    default:
      break;
  }
  SSL_set_app_data(ssl_, nullptr);
  // Checked before the general error, which would tell no more than that the callback failed.
  if (noCert_) {
    ERR_clear_error();
    return ErrNoValidCert;
  }
  return sslError(rc, "handshake");
}

// Decrypts input without waiting and keeps it in ahead_, where ReadSome finds it first. The view
// may be shorter than asked and lasts until ahead_ next changes. The count want starts at the
// front of ahead_, so it includes bytes ReadSome has already taken.
Result<std::string_view> TLSStream::ReadAhead(size_t want) {
  MutexLock lk(mu_);
  while (ahead_.size() < want) {
    const size_t had = ahead_.size();
    ahead_.resize(want);
    ERR_clear_error();
    size_t got = 0;
    const int rc = SSL_read_ex(ssl_, ahead_.data() + had, want - had, &got);
    // Trims the buffer to what arrived: with 3 bytes held, 8 wanted and 2 read, the size goes to
    // 8, then 5, and the loop tries for 3 more.
    ahead_.resize(had + (rc == 1 ? got : 0));
    if (rc == 1) continue;
    const int code = SSL_get_error(ssl_, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) break;
    if (code == SSL_ERROR_ZERO_RETURN) return ErrPeerClosed;
    Error err = sslError(rc, "read");
    return err.Is(ErrPeerClosed) ? ErrPeerClosed : err;
  }
  return std::string_view(ahead_).substr(aheadAt_);
}

// Ends the non-waiting phase of a session made by Accept. It must come before WriteAll, which
// takes a full socket (WANT_WRITE) as an error.
void TLSStream::Settle() {
  MutexLock lk(mu_);
  t_->writesWait = true;
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

Result<std::unique_ptr<TLSStream>> TLSConfig::Handshake(int fd, Deadline deadline) {
  // The session Accept makes, its handshake waiting on the socket within the deadline.
  ASSIGN_OR_RETURN(std::unique_ptr<TLSStream> s, Accept(fd));
  s->t_->nonblocking = false;
  s->t_->writesWait = true;
  SSL_clear_mode(s->ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Stays in force after the handshake, so later waits for input are bound by it until
  // SetReadDeadline changes it. It doesn't limit writes.
  s->t_->fd.SetReadDeadline(deadline);
  int rc = SSL_do_handshake(s->ssl_);
  SSL_set_app_data(s->ssl_, nullptr);
  if (rc != 1) {
    if (s->noCert_) {
      ERR_clear_error();
      return ErrNoValidCert;
    }
    MutexLock lk(s->mu_);
    return s->sslError(rc, "handshake");
  }
  // From here the BIO stops waiting for input, which lets ReadSome wait with the mutex released.
  s->t_->nonblocking = true;
  return s;
}

// Runs before the members are destroyed, so the BIO goes while its Transport still exists. No
// close notification is sent.
TLSStream::~TLSStream() { SSL_free(ssl_); }

int TLSStream::Fd() const { return t_->fd.Fd(); }

void TLSStream::SetReadDeadline(Deadline at) { t_->fd.SetReadDeadline(at); }

// Picks the most telling cause: the socket's own error first, then the peer's end when nothing was
// recorded or queued, and otherwise OpenSSL's queue. The code is fetched first because
// SSL_get_error reads that queue.
Error TLSStream::sslError(int rc, std::string_view op) {
  int code = SSL_get_error(ssl_, rc);
  if (code == SSL_ERROR_SYSCALL && !t_->last.ok()) {
    ERR_clear_error();
    Error e = t_->last;
    // Cleared so that a later failure isn't blamed on this one.
    t_->last = Error();
    return Wrapf(e, "tls: {}: {}", op, e.message());
  }
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return ErrPeerClosed;
  return Errorf("tls: {}: {}", op, opensslErrors());
}

// Serves bytes kept by ReadAhead first and returns them without topping up from the session. They
// are taken without the mutex, so both methods belong to one reading thread.
Result<size_t> TLSStream::ReadSome(char* p, size_t n) {
  if (aheadAt_ < ahead_.size()) {
    const size_t take = std::min(n, ahead_.size() - aheadAt_);
    std::memcpy(p, ahead_.data() + aheadAt_, take);
    aheadAt_ += take;
    if (aheadAt_ == ahead_.size()) {
      // Swapping with an empty string gives the memory back, where clear() could keep it for the
      // connection's lifetime.
      std::string().swap(ahead_);
      aheadAt_ = 0;
    }
    return take;
  }
  for (;;) {
    {
      // Held for the read attempt and not for the wait below, so another thread can write while
      // this one is idle.
      MutexLock lk(mu_);
      ERR_clear_error();
      size_t got = 0;
      int rc = SSL_read_ex(ssl_, p, n, &got);
      if (rc == 1) return got;
      int code = SSL_get_error(ssl_, rc);
      if (code == SSL_ERROR_ZERO_RETURN) return size_t(0);
      if (code != SSL_ERROR_WANT_READ) return sslError(rc, "read");
    }
    // Input may be just part of a TLS record, in which case the next read asks to wait again.
    RETURN_IF_ERROR(t_->fd.WaitReadable());
  }
}

// Holds the mutex until all of b is written, so texts from different threads don't mix.
Error TLSStream::WriteAll(std::string_view b) {
  MutexLock lk(mu_);
  ERR_clear_error();
  while (!b.empty()) {
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, b.data(), b.size(), &n);
    if (rc != 1) {
      // A write that needs the peer's input first waits for it here (never seen with TLS 1.3,
      // where renegotiation is off).
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ) {
        RETURN_IF_ERROR(t_->fd.WaitReadable());
        continue;
      }
      return sslError(rc, "write");
    }
    b.remove_prefix(n);
  }
  return Error();
}

}  // namespace vorn::server
