// The UserAdmin bridge over a real user store on a temporary users.json.
#include "server/user_store.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vorn::server {
namespace {

class UserStoreTest : public ::testing::Test {
 protected:
  // The store is loaded from a users.json in the test's own temporary directory, so each test
  // starts without users.
  void SetUp() override {
    auto s = auth::LoadStore(dir_.File("users.json"));
    ASSERT_OK(s);
    store_ = *s;
  }
  vorn::testing::TempDir dir_{"vorn_user_store"};
  // Kept beside the bridge so that tests can call VerifyPassword, which userStore does not offer.
  std::shared_ptr<auth::Store> store_;
};

TEST_F(UserStoreTest, CreateListLookup) {
  userStore us(store_);
  // The name "ignored" and Disabled = true are the two values Create must not use; the Lookup
  // below expects "alice" and false in their place.
  sql::UserRow row{"ignored", "shop", false, true, /*Disabled=*/true, true, false};
  ASSERT_OK(us.Create("alice", "pw", row));
  // A new user is enabled whatever the row says, and can log in with the password.
  auto rec = store_->VerifyPassword("alice", "pw");
  ASSERT_OK(rec);
  EXPECT_FALSE(rec->Disabled);

  auto got = us.Lookup("alice");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (sql::UserRow{"alice", "shop", false, true, false, true, false}));
  EXPECT_FALSE(us.Lookup("nobody").has_value());

  ASSERT_OK(us.Create("bob", "pw", sql::UserRow{"", "", true, false, false, false, true}));
  std::vector<sql::UserRow> list = us.List();
  ASSERT_EQ(list.size(), 2u);
  // Alice comes first by name as well as by creation, so this does not tell which of the two
  // orders List follows.
  EXPECT_EQ(list[0].Name, "alice");
  EXPECT_EQ(list[1], (sql::UserRow{"bob", "", true, false, false, false, true}));

  ASSERT_OK(us.Delete("bob"));
  EXPECT_EQ(us.List().size(), 1u);
  // Deleting a name a second time is an error, not a silent success.
  Error missing = us.Delete("bob");
  EXPECT_EQ(missing.message(), "auth: no such user \"bob\"");
}

TEST_F(UserStoreTest, FlagsAndPassword) {
  userStore us(store_);
  ASSERT_OK(us.Create("ops", "old", sql::UserRow{"", "", true, false, false, false, false}));
  struct Case {
    std::string perm;
    bool value;
    bool createDB, dropDB;
  };
  // The cases run in order on one user and their effects add up: the second expects CreateDB still
  // true from the first, so reordering them changes the expected values.
  const Case cases[] = {
      {"createdb", true, true, false},
      {"dropdb", true, true, true},
      {"superuser", false, true, true},  // any other word changes nothing
      {"createdb", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    ASSERT_OK(us.SetAdminPerm("ops", c.perm, c.value));
    auto row = us.Lookup("ops");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->CreateDB, c.createDB);
    EXPECT_EQ(row->DropDB, c.dropDB);
    // Admin was set at creation and must survive each flag change.
    EXPECT_TRUE(row->Admin);
    EXPECT_FALSE(row->Disabled);
  }

  ASSERT_OK(us.SetDisabled("ops", true));
  EXPECT_TRUE(us.Lookup("ops")->Disabled);
  ASSERT_OK(us.SetDisabled("ops", false));
  ASSERT_OK(us.SetPassword("ops", "new"));
  EXPECT_OK(store_->VerifyPassword("ops", "new"));
  // The old password must stop working: SetPassword replaces it and does not add a second one.
  EXPECT_FALSE(store_->VerifyPassword("ops", "old").has_value());

  // Store errors pass through unchanged.
  EXPECT_EQ(us.SetDisabled("ghost", true).message(), "auth: no such user \"ghost\"");
  EXPECT_EQ(us.SetAdminPerm("ghost", "createdb", true).message(), "auth: no such user \"ghost\"");
  EXPECT_FALSE(us.Create("Bad Name", "pw", {}).ok());
}

}  // namespace
}  // namespace vorn::server
