// One accepted PostgreSQL connection's transport: the socket it owns, the TLS stream once
// SSLRequest has been answered with 'S', the codec over whichever carries the protocol, the
// start-up loop up to the first StartupMessage or CancelRequest, and the parameters a ready
// connection announces.
#pragma once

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

class PGConn {
 public:
  // Takes ownership of the socket.
  explicit PGConn(int fd);
  ~PGConn();  // closes the socket; a TLS session is dropped without a close notification
  PGConn(const PGConn&) = delete;
  PGConn& operator=(const PGConn&) = delete;

  int Fd() const { return fd_; }
  bool Encrypted() const { return tls_ != nullptr; }
  // The stream the protocol runs over (the TLS stream once encrypted).
  Stream& Conn() { return tls_ ? static_cast<Stream&>(*tls_) : plain_; }
  PGBackend& Backend() { return *backend_; }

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
};

// The messages between a successful login and ReadyForQuery: AuthenticationOk, the five
// ParameterStatus messages and BackendKeyData (one write each).
Error sendStartupParams(PGBackend& be, uint32_t pid, uint32_t secret);

}  // namespace vorn::server
