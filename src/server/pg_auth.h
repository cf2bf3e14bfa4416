// The authentication of a PostgreSQL connection after its StartupMessage: the SASL
// SCRAM-SHA-256 exchange (a decoy record for an unknown user, so that it fails only at the
// proof, like a wrong password) and the choice of the database the session is bound to.
#pragma once

#include <string>

#include "auth/auth.h"
#include "base/base.h"
#include "server/pg_backend.h"
#include "server/pg_wire.h"

namespace vorn::server {

struct pgLogin {
  std::string User;     // the "user" parameter
  auth::User Record;    // the stored record
  // The database to bind: an administrator's named database, empty for none; a
  // non-administrator's own database (the session factory opens it).
  std::string DB;
};

// Runs the exchange on the codec and chooses the database. Sends AuthenticationSASL,
// AuthenticationSASLContinue and (once the proof is right and the user enabled)
// AuthenticationSASLFinal; the caller sends the error of a failure and, after the session is
// made, AuthenticationOk.
Result<pgLogin> authenticate(PGBackend& be, const auth::Store& users, const StartupPacket& sp);

}  // namespace vorn::server
