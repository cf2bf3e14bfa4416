// SASL SCRAM-SHA-256 over the PostgreSQL authentication messages, and the database choice.
#include "server/pg_auth.h"

#include <array>

namespace vorn::server {

// Runs the SCRAM-SHA-256 exchange strictly in turn, reading each client message only after the
// server's previous one was sent, then settles the database. The user is looked up first, but a
// miss is only remembered in found until the proof has been checked, so the messages sent don't
// tell an unknown name from a wrong password.
Result<pgLogin> authenticate(PGBackend& be, const auth::Store& users, const StartupPacket& sp) {
  pgLogin login;
  login.User = std::string(sp.Param("user"));
  std::optional<auth::User> rec = users.User(login.User);
  bool found = rec.has_value();

  static constexpr std::array<std::string_view, 1> kMechanisms = {"SCRAM-SHA-256"};
  RETURN_IF_ERROR(be.Send([](std::string& out) { AppendAuthenticationSASL(out, kMechanisms); }));

  ASSIGN_OR_RETURN(Message first, be.Reader().Next());
  Result<SASLInitialMsg> init =
      first.Type == kMsgPassword ? DecodeSASLInitialResponse(first.Body) : Result<SASLInitialMsg>();
  if (first.Type != kMsgPassword || !init || init->Mechanism != "SCRAM-SHA-256")
    return Error::New("unsupported authentication mechanism");

  if (!found) rec = users.DecoyUser(login.User);
  ASSIGN_OR_RETURN(auth::ScramServer scram, auth::NewScramServer(*rec, init->Data));
  RETURN_IF_ERROR(be.Send(
      [&](std::string& out) { AppendAuthenticationSASLContinue(out, scram.ServerFirst()); }));

  ASSIGN_OR_RETURN(Message final, be.Reader().Next());
  if (final.Type != kMsgPassword) return Error::New("protocol violation during SASL");
  ASSIGN_OR_RETURN(std::string serverFinal, scram.Finish(final.Body));
  if (!found) return auth::ErrBadCredentials;  // a decoy never logs in
  // Tested after the proof, so a client must first prove the password to learn that the account is
  // disabled.
  if (rec->Disabled) return auth::ErrDisabled;
  RETURN_IF_ERROR(
      be.Send([&](std::string& out) { AppendAuthenticationSASLFinal(out, serverFinal); }));

  std::string db(sp.Param("database"));
  if (db.empty()) db = login.User;
  // With a record whose DB is bobdb, bob naming nothing or bob gets bobdb, and naming sales is
  // refused. An administrator's own name counts as no database.
  if (!rec->Admin) {
    if (db == login.User) db = rec->DB;
    if (db != rec->DB)
      return Errorf("user {} has no access to database {}", Quote(login.User), Quote(db)).WithSQLState("28000");
  } else if (db == login.User) {
    db.clear();
  }
  login.DB = std::move(db);
  login.Record = std::move(*rec);
  return login;
}

}  // namespace vorn::server
