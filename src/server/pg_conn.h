// One accepted PostgreSQL connection's transport: the socket it owns, the TLS stream once
// SSLRequest has been answered with 'S', the codec over whichever carries the protocol, the
// start-up loop up to the first StartupMessage or CancelRequest, and the parameters a ready
// connection announces.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/base.h"
#include "server/pg_backend.h"
#include "server/pg_wire.h"
#include "server/stream.h"
#include "server/tls.h"

namespace vorn::server {

// The StartupMessage of an unencrypted connection while TLS is required was answered with
// the FATAL response; the connection is to be closed.
inline const Error ErrTLSRequired = Error::Sentinel("pg: TLS is required");
// A start-up packet the server answers by closing the connection without a reply (a GSS
// encryption request, a second SSLRequest).
inline const Error ErrStartupRefused = Error::Sentinel("pg: start-up packet refused");

// A connection has this long to send its first start-up packet (the TLS handshake included),
// then this long for the password exchange. At most this many connections may be waiting for
// their first packet with the full time, and this many in their exchange; one client address
// gets a share of each. A connection beyond the first share has the short time only (a
// client that means to log in sends at once); a CancelRequest needs no exchange slot.
inline constexpr std::chrono::seconds kStartupTimeout{5};
inline constexpr std::chrono::milliseconds kCrowdedStartupTimeout{500};
inline constexpr std::chrono::seconds kAuthTimeout{60};
inline constexpr int kMaxAwaitingStartup = 1024;
inline constexpr int kMaxAwaitingStartupPerHost = 256;
inline constexpr int kMaxUnauthenticated = 256;
inline constexpr int kMaxUnauthenticatedPerHost = 64;
// The stack of a connection's thread: its login, TLS handshake and every statement it runs
// take at most a few dozen KiB of it (24 KiB seen over the end-to-end tests), and the
// parser bounds how deep a statement nests. The default 8 MiB would let a few thousand
// connections claim tens of GB of address space, which a node with strict overcommit refuses.
inline constexpr size_t kConnStackBytes = size_t(512) << 10;

class PGConn {
 public:
  // Takes ownership of the socket. A write that makes no progress for writeTimeout fails, and
  // the connection then ends (PGBackend).
  explicit PGConn(int fd, std::chrono::milliseconds writeTimeout = kWriteTimeout);
  ~PGConn();  // closes the socket; a TLS session is dropped without a close notification
  PGConn(const PGConn&) = delete;
  PGConn& operator=(const PGConn&) = delete;

  int Fd() const { return fd_; }
  bool Encrypted() const { return tls_ != nullptr; }
  // The stream the protocol runs over (the TLS stream once encrypted).
  Stream& Conn() { return tls_ ? static_cast<Stream&>(*tls_) : plain_; }
  PGBackend& Backend() { return *backend_; }
  // Carries the protocol over tls from now on: a session whose handshake was run before the
  // connection got its thread (its SSLRequest already answered).
  void Encrypt(std::unique_ptr<TLSStream> tls);
  // Reads (the TLS handshake's too) that wait past at fail with ErrDeadline; none lifts it.
  void SetReadDeadline(Deadline at);
  // Ends the sending side and reads what the client still sends, for a short while, so that a
  // reply written just before the close is not lost to a reset.
  void CloseGently();

  // The start-up loop: SSLRequest gets 'S' and the handshake when tls is given, else 'N';
  // each answer starts a fresh codec (bytes that came after the request are dropped). Returns
  // the first StartupMessage or CancelRequest. Any error means: close without a reply (with
  // requireTLS, a plaintext StartupMessage has been answered with FATAL 28000 first).
  Result<StartupPacket> Negotiate(TLSConfig* tls, bool requireTLS);

 private:
  int fd_;
  FdStream plain_;
  std::unique_ptr<TLSStream> tls_;
  std::unique_ptr<PGBackend> backend_;
  Deadline deadline_;
};

// The messages between a successful login and ReadyForQuery: AuthenticationOk, the five
// ParameterStatus messages and BackendKeyData (one write each).
Error sendStartupParams(PGBackend& be, uint32_t pid, uint32_t secret);

}  // namespace vorn::server
