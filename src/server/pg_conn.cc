// The start-up loop and the announcement of a ready connection.
#include "server/pg_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include "server/server.h"

namespace vorn::server {

// The codec keeps a pointer to plain_, which is declared before backend_ and so already exists
// here.
PGConn::PGConn(int fd, std::chrono::milliseconds writeTimeout)
    : fd_(fd), plain_(fd), backend_(std::make_unique<PGBackend>(&plain_, kMaxPreAuthMsgBytes, fd)) {
  SetTCPOptions(fd);
  SetWriteTimeout(fd, writeTimeout);
}

PGConn::~PGConn() {
  // The codec points at the stream and the TLS stream works on the socket, so they go in that
  // order before the descriptor is closed.
  backend_.reset();
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void PGConn::Encrypt(std::unique_ptr<TLSStream> tls) {
  backend_.reset();
  tls_ = std::move(tls);
  // A deadline set before the TLS stream existed reached plain_ only, so it is passed on here.
  tls_->SetReadDeadline(deadline_);
  backend_ = std::make_unique<PGBackend>(tls_.get(), kMaxPreAuthMsgBytes, fd_);
}

void PGConn::SetReadDeadline(Deadline at) {
  deadline_ = at;
  plain_.SetReadDeadline(at);
  if (tls_) tls_->SetReadDeadline(at);
}

void PGConn::CloseGently() {
  ::shutdown(fd_, SHUT_WR);
  // Reads go to the socket beneath any TLS stream, since the bytes are thrown away and need no
  // decryption.
  FdStream raw(fd_);
  raw.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  char sink[4096];
  // The deadline is one instant for the whole loop, and 64 reads of 4096 bytes cap it at 256 KiB,
  // so a client that keeps sending cannot hold the thread.
  for (int i = 0; i < 64; i++) {
    Result<size_t> got = raw.ReadSome(sink, sizeof sink);
    if (!got || *got == 0) return;
  }
}

Result<StartupPacket> PGConn::Negotiate(TLSConfig* tls, bool requireTLS) {
  for (;;) {
    ASSIGN_OR_RETURN(StartupPacket p, backend_->Reader().ReadStartup());
    switch (p.Kind) {
      case StartupKind::GSSENCRequest:
        return ErrStartupRefused;
      case StartupKind::CancelRequest:
        // Returned ahead of the requireTLS check, so a cancel is accepted in plaintext too.
        return p;
      case StartupKind::SSLRequest: {
        if (Encrypted()) return ErrStartupRefused;
        RETURN_IF_ERROR(plain_.WriteAll(tls != nullptr ? "S" : "N"));
        // Bytes buffered in plaintext go with the old codec and cannot pass for part of the
        // encrypted session.
        backend_.reset();
        if (tls != nullptr) {
          ASSIGN_OR_RETURN(tls_, tls->Handshake(fd_, deadline_));
          backend_ = std::make_unique<PGBackend>(tls_.get(), kMaxPreAuthMsgBytes, fd_);
        } else {
          backend_ = std::make_unique<PGBackend>(&plain_, kMaxPreAuthMsgBytes, fd_);
        }
        continue;
      }
      case StartupKind::Startup:
        if (requireTLS && !Encrypted()) {
          (void)sendTLSRequired(*backend_);
          return ErrTLSRequired;
        }
        return p;
    }
  }
}

Error sendStartupParams(PGBackend& be, uint32_t pid, uint32_t secret) {
  RETURN_IF_ERROR(be.Send([](std::string& out) { AppendAuthenticationOk(out); }));
  std::string serverVersion = "14.0 (vorn-db " + std::string(Version) + ")";
  // The pairs hold views, so serverVersion has to be a named local that outlives the loop.
  const std::pair<std::string_view, std::string_view> params[] = {
      {"client_encoding", "UTF8"},
      {"DateStyle", "ISO"},
      {"standard_conforming_strings", "on"},
      {"server_version", serverVersion},
      {"vorn_db_version", Version},
  };
  for (const auto& [name, value] : params)
    RETURN_IF_ERROR(be.Send([&](std::string& out) { AppendParameterStatus(out, name, value); }));
  return be.Send([&](std::string& out) { AppendBackendKeyData(out, pid, secret); });
}

}  // namespace vorn::server
