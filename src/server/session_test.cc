// The session factory: the refusal of a disabled user, the rights from the record's flags and
// the configuration's administrator, and the database a session is bound to.
#include "server/session.h"

#include <gtest/gtest.h>

#include "dbm/dbm.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

// Gives each test a new manager holding one database, d1, and a user store loaded from the same
// temporary directory.
class NewSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = dbm::NewManager(tmp_.File("root"), engine::Options{});
    ASSERT_OK(m);
    mgr_ = std::move(*m);
    ASSERT_OK(mgr_->Create("d1"));
    auto u = auth::Store::Load(tmp_.File("users.json"));
    ASSERT_OK(u);
    users_ = *u;
  }
  void TearDown() override { EXPECT_OK(mgr_->Close()); }

  // Declared first and so destroyed last, after the manager and the store whose paths lie under
  // it.
  testing::TempDir tmp_{"vorn-session-test"};
  std::unique_ptr<dbm::Manager> mgr_;
  std::shared_ptr<auth::Store> users_;
};

// Runs each row through newSession and compares the session's fields with the record and the
// expected rights. The engines and both obs pointers can be null because newSession merely stores
// them.
TEST_F(NewSessionTest, BindingAndRights) {
  auth::User admin;
  admin.Admin = true;
  auth::User member;
  member.DB = "d1";
  member.Owner = true;
  // A copy of admin with one more flag, so its row shows that CreateDB grants creation without
  // dropping.
  auth::User creator = admin;
  creator.CreateDB = true;
  struct Case {
    std::string name;
    auth::User rec;
    std::string root, bindDB;
    std::string wantDB;  // "" for none
    bool createDB, dropDB;
  };
  const Case cases[] = {
      {"adm", admin, "", "", "", false, false},
      {"adm", admin, "", "d1", "d1", false, false},
      {"adm", admin, "adm", "", "", true, true},  // the configuration's administrator
      {"mem", member, "", "", "d1", false, false},
      {"mem", member, "", "other", "d1", false, false},  // always its own database
      {"cre", creator, "", "", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.bindDB);
    auto b = newSession(users_, mgr_.get(), nullptr, c.root, c.name, c.rec, c.bindDB, nullptr, nullptr);
    ASSERT_OK(b);
    const sql::Session& s = *b->sess;
    EXPECT_EQ(s.User, c.name);
    EXPECT_EQ(s.Admin, c.rec.Admin);
    EXPECT_EQ(s.Owner, c.rec.Owner);
    EXPECT_EQ(s.CanCreateDB, c.createDB);
    EXPECT_EQ(s.CanDropDB, c.dropDB);
    EXPECT_EQ(s.Root, c.root);
    // The pointer must still match the view in the returned struct after the result has been moved
    // out of newSession.
    EXPECT_EQ(s.Users, b->users.get());
    EXPECT_EQ(s.Mgr, mgr_.get());
    // A session without a database reads as the empty name, which is what wantDB holds in such
    // rows.
    EXPECT_EQ(s.DB ? std::string(s.DB->Name()) : std::string(), c.wantDB);
  }
}

// The user "off" names the existing d1, so its refusal can come from the Disabled flag alone. The
// other two fail when the manager opens the name, taken from the record for "lost" and from bindDB
// for "adm".
TEST_F(NewSessionTest, Refusals) {
  auth::User off;
  off.DB = "d1";
  off.Disabled = true;
  auth::User lost;
  lost.DB = "gone";
  auth::User admin;
  admin.Admin = true;
  struct Case {
    std::string name;
    auth::User rec;
    std::string bindDB, error;
  };
  const Case cases[] = {
      {"off", off, "", "user \"off\" is disabled"},
      {"lost", lost, "", "dbm: no such database"},
      {"adm", admin, "missing", "dbm: no such database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = newSession(users_, mgr_.get(), nullptr, "", c.name, c.rec, c.bindDB, nullptr, nullptr);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vorn::server
