// The node's TLS server configuration: TLS 1.2 at least, with the certificate and key files
// read again at every handshake, so a renewed certificate serves new connections without a
// restart, and the last good pair kept in service while it is still valid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/mutex.h"
#include "server/stream.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vorn::server {

struct TLSOptions {
  // The clock validity windows are tested against, in Unix seconds (tests move it); empty
  // means the system clock.
  std::function<int64_t()> NowUnix;
};

// "TLS certificate is not currently valid": the loaded leaf is outside its validity window.
inline const Error ErrCertNotValid = Error::Sentinel("TLS certificate is not currently valid");
// "no valid TLS certificate is available": a handshake found neither a loadable valid pair on
// disk nor a current certificate that is still valid.
inline const Error ErrNoValidCert = Error::Sentinel("no valid TLS certificate is available");

class TLSStream;

class TLSConfig {
 public:
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  // Runs the server handshake on an accepted socket (blocking; reads wait until the deadline,
  // if any, which the stream keeps). The stream reads and writes through fd, which stays the
  // caller's to close.
  Result<std::unique_ptr<TLSStream>> Handshake(int fd, Deadline deadline = std::nullopt);
  // Starts a server handshake that never waits, for a caller that waits on many sockets at
  // once: the stream's Advance runs it as far as the socket's bytes allow, and ReadAhead then
  // gathers the first bytes of the protocol, all without blocking. Until the stream is
  // handed on (Settle) it keeps no buffers between records, so a stalled handshake costs only
  // the session's state.
  Result<std::unique_ptr<TLSStream>> Accept(int fd);
  // The OpenSSL context, for servers that drive their own handshakes (the console).
  ssl_ctx_st* NativeHandle() const { return ctx_; }

 private:
  struct CertState;
  friend Result<std::shared_ptr<TLSConfig>> ReloadingTLS(const std::string&, const std::string&,
                                                         TLSOptions);
  TLSConfig() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::unique_ptr<CertState> state_;
};

// Loads the pair once (its error is returned as it stands) and builds the configuration.
// certPath and keyPath may name the same PEM file holding chain and key.
Result<std::shared_ptr<TLSConfig>> ReloadingTLS(const std::string& certPath,
                                                const std::string& keyPath,
                                                TLSOptions opts = {});

// An encrypted stream over a socket. Closing drops the session without a close notification;
// the socket is the owner's. One reader and any number of writers may use it at once: every
// call into the session is made under the stream's own mutex, and a read waits for input
// without holding it (OpenSSL allows one thread at a time on a session, and a reader's
// record processing, a key update for instance, changes what a writer uses).
class TLSStream final : public Stream {
 public:
  // Where a handshake begun by Accept stands after Advance.
  enum class Progress { Done, WantRead, WantWrite };

  ~TLSStream() override;
  Result<size_t> ReadSome(char* p, size_t n) override;
  Error WriteAll(std::string_view b) override;
  int Fd() const;
  void SetReadDeadline(Deadline at);
  ssl_st* NativeHandle() const { return ssl_; }

  // The handshake of a stream from Accept, run as far as it goes without waiting; Done once
  // it is complete (and from then on). Its failure ends the stream.
  Result<Progress> Advance();
  // Reads from the session without waiting until want bytes are held ahead of the reader, or
  // nothing more has arrived; the bytes held so far (ReadSome hands them out first).
  // ErrPeerClosed when the client ended the stream first.
  Result<std::string_view> ReadAhead(size_t want);
  // Makes a stream from Accept, its handshake done, an ordinary one: writes wait for room
  // again, and the session keeps its buffers.
  void Settle();

  struct Transport;  // the socket under the session

 private:
  friend class TLSConfig;
  TLSStream() = default;
  Error sslError(int rc, std::string_view op) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::unique_ptr<Transport> t_;
  Mutex mu_;  // every call on ssl_ after the handshake
  ssl_st* ssl_ = nullptr;
  bool noCert_ = false;  // the certificate callback found nothing to serve
  // Bytes read by ReadAhead before the stream was handed on, and how many of them ReadSome
  // handed out; only the stream's one reader touches them.
  std::string ahead_;
  size_t aheadAt_ = 0;
};

}  // namespace vorn::server
