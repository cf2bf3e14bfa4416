// Error responses, and the writer that ends a connection whose write failed.
#include "server/pg_backend.h"

#include <sys/socket.h>

#include "auth/auth.h"
#include "server/pg_query.h"

namespace vorn::server {

// Passes writes through to the stream and shuts the socket down after a failed one, and builds the
// error replies, which go out through PGBackend::Send and so are held like other messages while
// corked. The write's own error is returned unchanged, and an fd of -1 means no shutdown.
Error PGBackend::endingWriter::WriteAll(std::string_view b) {
  Error err = s_->WriteAll(b);
  if (!err.ok() && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  return err;
}

Error sendError(PGBackend& be, const Error& err) {
  return be.Send([&](std::string& out) {
    AppendErrorResponse(out, "ERROR", errorSQLState(err), err.message(), err.Table(), err.Constraint());
  });
}

Error sendLoginRefusal(PGBackend& be, const Error& err) {
  std::string_view state = errorSQLState(err);
  // Both refusals share one SQLSTATE, whatever the error itself names; the message text still
  // differs.
  if (err.Is(auth::ErrBadCredentials) || err.Is(auth::ErrDisabled)) state = "28P01";
  return be.Send([&](std::string& out) { AppendErrorResponse(out, "FATAL", state, err.message()); });
}

Error sendTLSRequired(PGBackend& be) {
  return be.Send(
      [](std::string& out) { AppendErrorResponse(out, "FATAL", "28000", "TLS is required"); });
}

Error sendAdminShutdown(PGBackend& be) {
  return be.Send([](std::string& out) {
    AppendErrorResponse(out, "FATAL", "57P01", "terminating connection due to administrator command");
  });
}

}  // namespace vorn::server
