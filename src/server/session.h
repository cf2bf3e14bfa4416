// The SQL session of an authenticated user, as every server builds it: the rights derived
// from the user's record, the bound database, and the user store seen through userStore.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/base.h"
#include "server/user_store.h"
#include "sql/sql.h"

namespace vorn::dbm {
class Manager;
}
namespace vorn::obs {
class Log;
class Sessions;
}  // namespace vorn::obs

namespace vorn::server {

// A session together with the user store view it points at.
struct builtSession {
  std::unique_ptr<userStore> users;
  std::unique_ptr<sql::Session> sess;
};

// Builds the session of an authenticated user. A disabled user gets none ("user %q is
// disabled"); a non-administrator is bound to its own database, an administrator to bindDB
// (none when empty). root is the configuration file's administrator (empty: only the flags
// count). The session is served by engines (null: no table engine), which must outlive it.
Result<builtSession> newSession(std::shared_ptr<auth::Store> users, dbm::Manager* mgr,
                                const sql::EngineSet* engines, std::string_view root, std::string_view name,
                                const auth::User& rec, std::string_view bindDB, obs::Log* ops,
                                obs::Sessions* conns);

}  // namespace vorn::server
