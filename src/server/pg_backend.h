// One PostgreSQL connection's codec: the message reader over its stream and the writer that
// sends each backend message with one write call from a reused buffer. Writers of a ready
// connection hold its write mutex (the message loop for a whole message, the notification
// forwarder for one notification); the start-up and ready sequence run before any forwarder
// exists and need none.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/mutex.h"
#include "server/pg_wire.h"
#include "server/stream.h"

namespace vorn::server {

class PGBackend {
 public:
  // maxBody: the body cap of the reader (kMaxPreAuthMsgBytes until authentication is done).
  // fd, when given, is the connection's socket: a write that fails (the peer went away, or
  // stopped reading past the write deadline) may have left a message cut off, so the socket
  // is shut down at once and the connection ends at its next read instead of waiting out the
  // deadline again on each later write.
  PGBackend(Stream* s, size_t maxBody, int fd = -1) : w_(s, fd), reader_(s, maxBody) {}
  PGBackend(const PGBackend&) = delete;
  PGBackend& operator=(const PGBackend&) = delete;

  MessageReader& Reader() { return reader_; }
  Stream& Writer() { return w_; }
  // Serialises the connection's writes.
  Mutex& WriteMu() ABSL_LOCK_RETURNED(writeMu_) { return writeMu_; }

  // The message loop corks while the client's next message is already buffered: the replies
  // to a pipelined run of messages (Parse, Bind, Describe, Execute, Sync) then leave in one
  // write instead of one each. Held replies are written once they pass kHeldBytes, and by
  // Uncork, which returns that write's error (a failed write empties them too).
  static constexpr size_t kHeldBytes = 262144;
  void Cork() { corked_ = true; }
  bool Corked() const { return corked_; }
  Error Uncork() {
    corked_ = false;
    return writeHeld();
  }
  // Adds already encoded messages to the held replies (only while corked).
  Error Hold(std::string_view bytes) {
    held_.append(bytes);
    return HeldDue();
  }
  // The held replies themselves, for a writer that encodes messages straight into them while
  // corked (no copy); it calls HeldDue after each addition.
  std::string& Held() { return held_; }
  // Writes the held replies once they pass kHeldBytes.
  Error HeldDue() { return held_.size() >= kHeldBytes ? writeHeld() : Error(); }

  // Gives back the write buffers' capacity past kIdleBufferBytes (called uncorked, before the
  // connection may wait for its client).
  void ReleaseIdle() {
    if (out_.capacity() > kIdleBufferBytes) std::string().swap(out_);
    if (held_.empty() && held_.capacity() > kIdleBufferBytes) std::string().swap(held_);
  }

  // Encodes one or more messages through fn(std::string&) and writes them in one call; while
  // corked it adds them to the held replies instead.
  template <class Fn>
  Error Send(Fn&& fn) {
    if (corked_) {
      fn(held_);
      return HeldDue();
    }
    out_.clear();
    fn(out_);
    Error err = w_.WriteAll(out_);
    // A connection that once sent a huge message does not keep the buffer.
    if (out_.capacity() > (1 << 20)) std::string().swap(out_);
    return err;
  }

 private:
  Error writeHeld() {
    if (held_.empty()) return Error();
    Error err = w_.WriteAll(held_);
    held_.clear();
    if (held_.capacity() > 2 * kHeldBytes) std::string().swap(held_);
    return err;
  }

  // The connection's stream for writing: shuts the socket down after a failed write.
  class endingWriter final : public Stream {
   public:
    endingWriter(Stream* s, int fd) : s_(s), fd_(fd) {}
    Result<size_t> ReadSome(char* p, size_t n) override { return s_->ReadSome(p, n); }
    Error WriteAll(std::string_view b) override;

   private:
    Stream* s_;
    int fd_;
  };

  endingWriter w_;
  MessageReader reader_;
  Mutex writeMu_;
  std::string out_;  // the message being sent; guarded by writeMu_ once the connection is ready
  std::string held_;     // replies held while corked; guarded by writeMu_ as out_ is
  bool corked_ = false;  // guarded by writeMu_ as out_ is
};

// ErrorResponse for an error: severity "ERROR", the SQLSTATE the error names (else "XX000")
// and its text.
Error sendError(PGBackend& be, const Error& err);
// FATAL for a refused login, which ends the connection: "28P01" for bad credentials (an
// unknown user included) and a disabled account, else the SQLSTATE the error names ("28000"
// for no access to the database) or "XX000"; the error's text.
Error sendLoginRefusal(PGBackend& be, const Error& err);
// FATAL "28000" "TLS is required".
Error sendTLSRequired(PGBackend& be);
// FATAL "57P01" "terminating connection due to administrator command": the node is shutting
// down and closes the connection.
Error sendAdminShutdown(PGBackend& be);

}  // namespace vorn::server
