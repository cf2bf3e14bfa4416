// One PostgreSQL connection's codec: the message reader over its stream and the writer that
// sends each backend message with one write call from a reused buffer. Writers of a ready
// connection hold its write mutex (the message loop for a whole message, the notification
// forwarder for one notification); the start-up and ready sequence run before any forwarder
// exists and need none.
#pragma once

#include <mutex>
#include <string>

#include "base/base.h"
#include "server/pg_wire.h"
#include "server/stream.h"

namespace vorn::server {

class PGBackend {
 public:
  // maxBody: the body cap of the reader (kMaxPreAuthMsgBytes until authentication is done).
  PGBackend(Stream* s, size_t maxBody) : s_(s), reader_(s, maxBody) {}
  PGBackend(const PGBackend&) = delete;
  PGBackend& operator=(const PGBackend&) = delete;

  MessageReader& Reader() { return reader_; }
  Stream& Writer() { return *s_; }
  // Serialises the connection's writes.
  std::mutex& WriteMu() { return writeMu_; }

  // Encodes one or more messages through fn(std::string&) and writes them in one call.
  template <class Fn>
  Error Send(Fn&& fn) {
    out_.clear();
    fn(out_);
    Error err = s_->WriteAll(out_);
    // A connection that once sent a huge message does not keep the buffer.
    if (out_.capacity() > (1 << 20)) std::string().swap(out_);
    return err;
  }

 private:
  Stream* s_;
  MessageReader reader_;
  std::mutex writeMu_;
  std::string out_;  // the message being sent; guarded by writeMu_ once the connection is ready
};

// ErrorResponse for an error: severity "ERROR", the SQLSTATE the error names (else "XX000")
// and its text.
Error sendError(PGBackend& be, const Error& err);
// FATAL "28000" "TLS is required".
Error sendTLSRequired(PGBackend& be);
// FATAL "57P01" "terminating connection due to administrator command": the node is shutting
// down and closes the connection.
Error sendAdminShutdown(PGBackend& be);

}  // namespace vorn::server
