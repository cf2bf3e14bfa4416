// The user store: names, users.json's byte form, verification, decoys, failed saves, and
// the bootstrap administrator file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/auth.h"
#include "auth/scram_internal.h"
#include "base/base64.h"
#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::auth {
namespace {

// Checks the user store and the bootstrap administrator file against real files in a temporary
// directory that is new for each test. A test opens a store over users.json there, acts on it
// through its public methods, and then looks at the returned values, at the bytes and mode on
// disk, or at a second store opened from the same path. Failed saves are provoked by a directory
// standing where the temporary file should go. The bootstrap fixture inherits this setup and adds
// the input file and its parked form. Many error texts are compared literally, so rewording a
// message in the store means changing it here too.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal. If it fails, root_ stays empty and the test body is skipped.
    char tmpl[] = "/tmp/auth_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    path_ = root_ + "/users.json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Loads a new store from whatever is on disk now, so a second call in a test shows what was
  // really persisted. A failed load is recorded as a test failure and gives a null pointer, which
  // is why many callers assert on the result before using it.
  std::shared_ptr<Store> open() {
    auto s = LoadStore(path_);
    EXPECT_OK(s);
    return s.value_or(nullptr);
  }
  // Any read error gives "<missing>", not just an absent file.
  std::string read(const std::string& path) const {
    auto r = fsutil::ReadFile(path);
    return r.has_value() ? *r : "<missing>";
  }
  // The file is written with 0644 on purpose different from the store's 0600, so a later mode
  // check proves that a save replaced the mode as well. A failed assertion here returns from this
  // helper only, not from the calling test.
  void write(const std::string& path, const std::string& text) {
    ASSERT_OK(fsutil::WriteFileSync(path, text, 0644));
  }
  // The mask drops the file type bits and keeps the permissions; -1 can never equal a real mode.
  static int mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }
  // A template for Create, which takes the database and the flags from it and derives the verifier
  // from the password, so the empty salt and keys here do not matter.
  static User admin() {
    User t;
    t.Admin = t.CreateDB = t.DropDB = true;
    return t;
  }

  std::string root_, path_;
};

TEST_F(StoreTest, MissingFileIsEmptyAndFirstChangeWritesMode0600) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->HasAdmin());
  EXPECT_TRUE(s->List().empty());
  // Loading alone must not create the file; only a change does.
  EXPECT_EQ(read(path_), "<missing>");
  ASSERT_OK(s->Create("alice", "pw", admin()));
  EXPECT_EQ(mode(path_), 0600);
  EXPECT_TRUE(s->HasAdmin());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->User("alice"), s->User("alice"));
}

TEST_F(StoreTest, BrokenOrMistypedFileFailsToLoad) {
  // Each text stops at a different check: the first in the JSON parser, "[1]" at the top-level
  // object test, "x" at the integer test, 1 at the boolean test, and 3 at the test that a user is
  // an object.
  for (const char* text : {"{\"a\": ", "[1]", "{\"a\": {\"iterations\": \"x\"}}", "{\"a\": {\"admin\": 1}}",
                           "{\"a\": 3}"}) {
    write(path_, text);
    auto s = LoadStore(path_);
    ASSERT_FALSE(s.has_value()) << text;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with "auth: ".
    EXPECT_EQ(s.error().message().rfind("auth: ", 0), 0u) << s.error().message();
  }
  write(path_, "null");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->List().empty());
}

// The same table goes through Create and ValidName, so the two cannot drift apart unnoticed.
TEST_F(StoreTest, NameRule) {
  auto s = open();
  // These sit on either side of the length limit: 64 bytes are accepted, 65 are refused.
  std::string n64(64, 'a'), n65(65, 'a');
  struct Case {
    std::string name;
    // A digit may come first but an underscore may not, hence "0_x" passes and "_a" fails. The
    // accented letter fails because its bytes lie outside the allowed ranges.
    bool ok;
  } cases[] = {{"a", true},      {"0_x", true},   {n64, true},     {"a_b_9", true}, {"", false},
               {"Alice", false}, {"_a", false},   {n65, false},    {"a-b", false},  {"a b", false},
               {"é", false},     {"a.b", false}};
  for (const Case& c : cases) {
    Error err = s->Create(c.name, "pw", User{});
    EXPECT_EQ(err.ok(), c.ok) << c.name;
    EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(err.message(), "auth: invalid user name " + Quote(c.name) +
                                   " — lowercase letters, digits and _ only, up to 64");
    }
  }
}

// The input lists "b" before "a" and puts "disabled" after "drop_db", so the expected order can
// only come from the sorted map and from writeUser. The salt "<&>" is not base64, yet it loads and
// is saved again, since decoding checks only that it is a string.
TEST_F(StoreTest, ByteFormOfUsersJson) {
  // Unknown members are ignored, missing ones stay empty; a rewrite gives the canonical form.
  write(path_, R"({"b": {"db": "shop", "owner": true, "salt": "c2FsdA==", "iterations": 4096,
                         "stored_key": "k1", "server_key": "k2", "extra": [1, 2]},
                   "a": {"admin": true, "create_db": true, "drop_db": true, "disabled": true,
                         "salt": "<&>", "iterations": 7}})");
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->SetFlags("b", [](User&) {}));  // a change that changes nothing still saves
  // The comparison is byte for byte: reindenting this raw string or adding a line end after the
  // last brace would fail the test.
  EXPECT_EQ(read(path_), R"({
  "a": {
    "db": "",
    "admin": true,
    "disabled": true,
    "create_db": true,
    "drop_db": true,
    "salt": "\u003c\u0026\u003e",
    "iterations": 7,
    "stored_key": "",
    "server_key": ""
  },
  "b": {
    "db": "shop",
    "owner": true,
    "salt": "c2FsdA==",
    "iterations": 4096,
    "stored_key": "k1",
    "server_key": "k2"
  }
})");
  EXPECT_EQ(mode(path_), 0600);
}

// Create on a taken name does not merge. The record is built anew from the password and the
// template, with Disabled forced to false, so Owner, the database and the disabled state of the
// first record must all be gone.
TEST_F(StoreTest, CreateReplacesTheWholeRecord) {
  auto s = open();
  User owner;
  owner.DB = "shop";
  owner.Owner = true;
  ASSERT_OK(s->Create("bob", "one", owner));
  ASSERT_OK(s->SetFlags("bob", [](User& u) { u.Disabled = true; }));
  // User returns a copy, so this snapshot keeps the old salt when the record is replaced below.
  auto first = s->User("bob");
  ASSERT_OK(s->Create("bob", "two", admin()));
  auto second = s->User("bob");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->DB, "");
  EXPECT_TRUE(second->Admin && second->CreateDB && second->DropDB);
  EXPECT_FALSE(second->Owner || second->Disabled);
  EXPECT_NE(second->Salt, first->Salt);
  EXPECT_OK(s->VerifyPassword("bob", "two"));
  EXPECT_FALSE(s->VerifyPassword("bob", "one").has_value());
}

// The name is looked up before anything is modified or saved, so a refused change must not even
// bring the file into being.
TEST_F(StoreTest, ChangesOfUnknownUsers) {
  auto s = open();
  EXPECT_EQ(s->SetPassword("nobody", "x").message(), "auth: no such user \"nobody\"");
  EXPECT_EQ(s->SetFlags("nobody", [](User&) {}).message(), "auth: no such user \"nobody\"");
  EXPECT_EQ(s->Delete("nobody").message(), "auth: no such user \"nobody\"");
  EXPECT_EQ(read(path_), "<missing>");
}

// The change count moves with every kind of change, so that a cached account check sees
// each one, and stays put through reads and refused changes of unknown users.
TEST_F(StoreTest, ChangeCountMovesWithEveryChange) {
  auto s = open();
  // run reports whether the step did what was expected of it, while moves says whether the count
  // must rise.
  struct step {
    const char* name;
    std::function<Error()> run;
    bool moves;
  };
  // The steps share one store and depend on their order: "dave" must exist for the steps after the
  // first, "verify" needs the password as it was before "password" changes it, and "delete" comes
  // last. The "unknown user" step turns the result round, so that the expected refusal counts as
  // success.
  const step steps[] = {
      {"create", [&] { return s->Create("dave", "pw", User{}); }, true},
      {"read", [&] { return s->User("dave") ? Error() : Error::New("gone"); }, false},
      {"verify", [&] { return s->VerifyPassword("dave", "pw").has_value() ? Error() : Error::New("bad"); }, false},
      {"password", [&] { return s->SetPassword("dave", "pw2"); }, true},
      {"flags", [&] { return s->SetFlags("dave", [](User& u) { u.Disabled = true; }); }, true},
      {"ensure admin", [&] { return s->EnsureAdmin("root", "pw"); }, true},
      {"unknown user", [&] { return s->SetPassword("nobody", "x").ok() ? Error::New("took") : Error(); }, false},
      {"delete", [&] { return s->Delete("dave"); }, true},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    const uint64_t before = s->Changes();
    ASSERT_OK(st.run());
    if (st.moves) {
      // Only a rise is required, not a step of exactly one, because a reader of the count needs to
      // know just that something changed.
      EXPECT_GT(s->Changes(), before);
    } else {
      EXPECT_EQ(s->Changes(), before);
    }
  }
}

// SetPassword overwrites the four verifier fields in the existing record, which is why the
// database and the flags survive, unlike with Create.
TEST_F(StoreTest, SetPasswordKeepsFlagsAndDeleteRemoves) {
  auto s = open();
  User t;
  t.DB = "shop";
  t.CreateDB = true;
  ASSERT_OK(s->Create("carol", "old", t));
  ASSERT_OK(s->SetPassword("carol", "new"));
  auto u = s->User("carol");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DB, "shop");
  EXPECT_TRUE(u->CreateDB);
  EXPECT_OK(s->VerifyPassword("carol", "new"));
  ASSERT_OK(s->Delete("carol"));
  EXPECT_FALSE(s->User("carol"));
  // Deleting the last user leaves an empty object in the file; the file itself stays.
  EXPECT_EQ(read(path_), "{}");
}

TEST_F(StoreTest, VerifyPassword) {
  auto s = open();
  ASSERT_OK(s->Create("dave", "secret", User{}));
  auto ok = s->VerifyPassword("dave", "secret");
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, *s->User("dave"));
  EXPECT_TRUE(s->VerifyPassword("dave", "Secret").error().Is(ErrBadCredentials));
  EXPECT_TRUE(s->VerifyPassword("dave", "").error().Is(ErrBadCredentials));
  // An unknown name gives the same error as a wrong password, so the answer does not tell which
  // names exist.
  EXPECT_TRUE(s->VerifyPassword("erin", "secret").error().Is(ErrBadCredentials));

  ASSERT_OK(s->SetFlags("dave", [](User& u) { u.Disabled = true; }));
  // The password is judged before the disabled flag. Only a caller who knows the password learns
  // that the account is disabled; a wrong one gets the ordinary refusal.
  EXPECT_TRUE(s->VerifyPassword("dave", "wrong").error().Is(ErrBadCredentials));
  EXPECT_TRUE(s->VerifyPassword("dave", "secret").error().Is(ErrDisabled));
  EXPECT_FALSE(s->HasAdmin());

  // A damaged verifier is reported as such, not as a wrong password.
  ASSERT_OK(s->SetFlags("dave", [](User& u) {
                 u.Disabled = false;
                 u.Salt = "%%%";
               }));
  // The bad salt fails in Base64Decode, before any password comparison, and that error is passed
  // on unchanged.
  auto damaged = s->VerifyPassword("dave", "secret");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_FALSE(damaged.error().Is(ErrBadCredentials));
}

// Decoy fields are HMACs of a label and the name under a secret drawn at load. Within one store
// the same name therefore gets the same salt each time, as a real account would; a salt that
// varied between attempts would give the decoy away.
TEST_F(StoreTest, DecoysAreStablePerNameAndPerOpening) {
  auto s = open();
  User a = s->DecoyUser("ghost"), b = s->DecoyUser("ghost"), c = s->DecoyUser("spook");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.Salt, c.Salt);
  // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, hence 24
  // characters.
  EXPECT_EQ(a.Salt.size(), 24u);  // like a stored 16-byte salt
  EXPECT_EQ(a.Iterations, 4096);
  EXPECT_EQ(a.DB, "ghost");
  EXPECT_FALSE(a.Admin || a.Owner || a.Disabled || a.CreateDB || a.DropDB);
  EXPECT_EQ(Base64Decode(a.StoredKey)->size(), 32u);
  EXPECT_EQ(Base64Decode(a.ServerKey)->size(), 32u);
  auto reopened = open();
  // Each load draws its own secret, so a decoy does not survive a reopening.
  EXPECT_NE(reopened->DecoyUser("ghost").Salt, a.Salt);
}

TEST_F(StoreTest, DecoyExchangeLooksRealUntilTheProof) {
  auto s = open();
  ASSERT_OK(s->Create("real", "pw", User{}));
  auto realUser = s->User("real");
  User decoy = s->DecoyUser("fake");
  auto real = NewScramServer(*realUser, "n,,n=,r=abc");
  auto fake = NewScramServer(decoy, "n,,n=,r=abc");
  ASSERT_TRUE(real.has_value() && fake.has_value());
  // Compares the number of attributes and the lengths of nonce and salt. The values differ between
  // any two exchanges, so only the outward form can be equal.
  auto shape = [](const std::string& sf) {
    auto a = detail::parseAttrs(sf);
    return std::vector<size_t>{a->size(), a->at('r').size(), a->at('s').size()};
  };
  EXPECT_EQ(shape(real->ServerFirst()), shape(fake->ServerFirst()));
  EXPECT_EQ(detail::parseAttrs(fake->ServerFirst())->at('i'), "4096");
  // 32 bytes is the proper length of a SHA-256 proof, so the refusal must come from its value.
  std::string proof = Base64Encode(std::string(32, 'x'));
  // SCRAM requires the final message to repeat the nonce of the server's first message; with a
  // wrong one the exchange would fail before it reached the proof.
  std::string nonce = detail::parseAttrs(fake->ServerFirst())->at('r');
  auto fin = fake->Finish("c=biws,r=" + nonce + ",p=" + proof);
  ASSERT_FALSE(fin.has_value());
  EXPECT_TRUE(fin.error().Is(ErrBadCredentials));
}

// The names are created out of order, and "a_1" tests that a name sorts directly after its own
// prefix.
TEST_F(StoreTest, ListIsSortedByName) {
  auto s = open();
  for (const char* n : {"b", "a", "a_1"}) ASSERT_OK(s->Create(n, "pw", User{}));
  std::vector<std::string> names;
  for (const UserInfo& u : s->List()) names.push_back(u.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a_1", "b"}));
}

TEST_F(StoreTest, EnsureAdmin) {
  auto s = open();
  User member;
  member.DB = "shop";
  ASSERT_OK(s->Create("clerk", "pw", member));
  // The password is the right one here; the refusal rests only on the user not being an
  // administrator, so a member is never promoted by this call.
  EXPECT_EQ(s->EnsureAdmin("clerk", "pw").message(),
            "auth: admin name \"clerk\" collides with an existing database user");

  ASSERT_OK(s->EnsureAdmin("root1", "pw"));
  auto created = s->User("root1");
  ASSERT_TRUE(created && created->Admin && created->CreateDB && created->DropDB);

  // Already right: nothing is written (the file keeps a form the store would not write).
  std::string unusual = " " + read(path_);
  // The leading space is a marker: the store does not reread the file, and any save would rewrite
  // it without the space.
  write(path_, unusual);
  ASSERT_OK(s->EnsureAdmin("root1", "pw"));
  EXPECT_EQ(read(path_), unusual);

  // A disabled administrator comes back enabled, with a new salt.
  ASSERT_OK(s->SetFlags("root1", [](User& u) {
                 u.Disabled = true;
                 u.DropDB = false;
                 u.DB = "x";
               }));
  // The disabled flag alone rules out the early return, so the call goes through Create. That also
  // restores DropDB and clears the database "x", since the whole record is replaced.
  ASSERT_OK(s->EnsureAdmin("root1", "pw"));
  auto back = s->User("root1");
  EXPECT_FALSE(back->Disabled);
  EXPECT_TRUE(back->DropDB);
  EXPECT_EQ(back->DB, "");
  EXPECT_NE(back->Salt, created->Salt);
  EXPECT_OK(s->VerifyPassword("root1", "pw"));
}

TEST_F(StoreTest, FailedSaveReloadsFromDisk) {
  auto s = open();
  ASSERT_OK(s->Create("kept", "pw", User{}));
  // A directory in the temporary file's place makes every save fail.
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".tmp"));
  // Both changes are made in memory first and then fail to save. The store rereads the file, which
  // still holds just "kept", and so drops "lost" and brings "kept" back.
  EXPECT_FALSE(s->Create("lost", "pw", User{}).ok());
  EXPECT_FALSE(s->Delete("kept").ok());
  EXPECT_TRUE(s->User("kept"));
  EXPECT_FALSE(s->User("lost"));

  // The file vanished behind the store's back: a failed save leaves an empty store.
  std::filesystem::remove(path_);
  // "kept" is still in memory, so the lookup succeeds and the failure comes from the save. The
  // reread then finds no file, which counts as an empty store.
  EXPECT_FALSE(s->SetPassword("kept", "pw2").ok());
  EXPECT_TRUE(s->List().empty());

  // A file that cannot be decoded leaves memory as it was.
  std::filesystem::remove(path_ + ".tmp");
  // With the obstacle gone a save works again and writes a new file, which gives the next step a
  // good state to fall back to.
  ASSERT_OK(s->Create("again", "pw", User{}));
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".tmp"));
  // The unnamed stream is closed at the end of this statement, so the broken text is in the file
  // before Delete runs.
  std::ofstream(path_, std::ios::trunc) << "{broken";
  EXPECT_FALSE(s->Delete("again").ok());
  EXPECT_TRUE(s->User("again"));
}

TEST_F(StoreTest, ReadersAndWritersRunTogether) {
  auto s = open();
  ASSERT_OK(s->Create("u0", "pw", User{}));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; i++) {
        EXPECT_OK(s->VerifyPassword("u0", "pw"));
        // The threads set Owner to differing values, as i + t is even in some rounds and odd in
        // others, so the last value depends on scheduling.
        EXPECT_OK(s->SetFlags("u0", [&](User& u) { u.Owner = (i + t) % 2 == 0; }));
        (void)s->List();
        (void)s->HasAdmin();
      }
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the file is read again.
  threads.clear();
  auto reopened = open();
  // The final record cannot be predicted, but memory and file must agree on it, because each
  // change is saved under the same exclusive lock that guards it in memory.
  EXPECT_EQ(reopened->User("u0"), s->User("u0"));
}

// --- the bootstrap administrator file ---

class BootstrapTest : public StoreTest {
 protected:
  std::string file() const { return root_ + "/bootstrap-admin.json"; }
  std::string parked() const { return file() + ".rejected"; }
  // The values are put in without escaping, which works because base64 text contains no quotes or
  // backslashes.
  static std::string verifierJSON(const User& v) {
    return "{\"salt\": \"" + v.Salt + "\", \"iterations\": " + std::to_string(v.Iterations) +
           ", \"stored_key\": \"" + v.StoredKey + "\", \"server_key\": \"" + v.ServerKey + "\"}";
  }
};

TEST_F(BootstrapTest, NoFileDoesNothing) {
  auto s = open();
  BootstrapResult r = s->ConsumeBootstrap(root_);
  EXPECT_OK(r.Err);
  EXPECT_EQ(r.Applied, "");
}

TEST_F(BootstrapTest, PasswordFileCreatesAdminAndIsRemoved) {
  auto s = open();
  User member;
  member.DB = "shop";
  member.Owner = true;
  ASSERT_OK(s->Create("ops", "old", admin()));
  // Moves the record away from a plain administrator in three flags, so the checks below show that
  // the bootstrap file resets the whole record and not just the password.
  ASSERT_OK(s->SetFlags("ops", [](User& u) {
                 u.Disabled = true;
                 u.Owner = true;
                 u.CreateDB = false;
               }));
  write(file(), R"({"user": "ops", "password": "fresh", "note": "ignored"})");
  BootstrapResult r = s->ConsumeBootstrap(root_);
  ASSERT_OK(r.Err);
  EXPECT_EQ(r.Applied, "ops");
  EXPECT_EQ(read(file()), "<missing>");
  auto u = s->User("ops");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Admin && u->CreateDB && u->DropDB);
  EXPECT_FALSE(u->Disabled || u->Owner);
  EXPECT_OK(s->VerifyPassword("ops", "fresh"));
  EXPECT_FALSE(s->VerifyPassword("ops", "old").has_value());
  // The plain password must not reach users.json, which holds only what was derived from it.
  EXPECT_EQ(read(path_).find("fresh"), std::string::npos);
}

TEST_F(BootstrapTest, VerifierFileIsStoredAsGiven) {
  auto s = open();
  // 5000 differs from the store's own count of 4096, so a verifier derived again instead of copied
  // would show. The empty password in the file counts as not given; otherwise it would clash with
  // the verifier.
  User v = detail::verifierFor("pass", "any-length salt", 5000);
  write(file(), "{\"user\": \"vadmin\", \"password\": \"\", \"verifier\": " + verifierJSON(v) + "}");
  BootstrapResult r = s->ConsumeBootstrap(root_);
  ASSERT_OK(r.Err);
  EXPECT_EQ(r.Applied, "vadmin");
  auto u = s->User("vadmin");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Salt, v.Salt);
  EXPECT_EQ(u->Iterations, 5000);
  EXPECT_EQ(u->StoredKey, v.StoredKey);
  EXPECT_EQ(u->ServerKey, v.ServerKey);
  EXPECT_OK(s->VerifyPassword("vadmin", "pass"));
}

TEST_F(BootstrapTest, InvalidFilesAreParkedWithoutTheirSecrets) {
  User v = detail::verifierFor("pass", "salt", 4096);
  // Valid base64 of 31 bytes, so it passes decoding and fails only on the length.
  std::string short32 = Base64Encode(std::string(31, 'k'));
  // 32 bytes encode to 44 characters ending in a single "="; cutting that one leaves 43 and tests
  // that padding is required.
  std::string unpadded = v.StoredKey.substr(0, v.StoredKey.size() - 1);
  // Some entries also fix the order of the checks: those with zero iterations or an empty salt
  // have no keys at all, yet the reason names the iterations or the salt, so these are examined
  // first.
  struct Case {
    std::string text, user, reason;
  } cases[] = {
      {R"({"user": "adm", "password": "hunter2", "verifier": )" + verifierJSON(v) + "}", "adm",
       "give a password or a verifier, not both"},
      {R"({"user": "adm"})", "adm", "a password or a verifier is required"},
      {R"({"user": "Adm", "password": "hunter2"})", "Adm", "invalid user name \"Adm\""},
      {R"({"password": "hunter2"})", "", "invalid user name \"\""},
      {R"({"user": "adm", "verifier": {"salt": "c2FsdA==", "iterations": 0}})", "adm",
       "verifier.iterations must be positive"},
      {R"({"user": "adm", "verifier": {"salt": "c2Fsd", "iterations": 1, "stored_key": ")" + v.StoredKey +
           R"(", "server_key": ")" + v.ServerKey + "\"}}",
       "adm", "verifier.salt is not base64"},
      {R"({"user": "adm", "verifier": {"salt": "", "iterations": 1}})", "adm", "verifier.salt is not base64"},
      {R"({"user": "adm", "verifier": {"salt": "c2FsdA==", "iterations": 1, "stored_key": ")" + short32 +
           R"(", "server_key": ")" + v.ServerKey + "\"}}",
       "adm", "verifier.stored_key must be 32 bytes (SHA-256)"},
      {R"({"user": "adm", "verifier": {"salt": "c2FsdA==", "iterations": 1, "stored_key": ")" + unpadded +
           R"(", "server_key": ")" + v.ServerKey + "\"}}",
       "adm", "verifier.stored_key is not base64"},
      {R"({"user": "adm", "verifier": {"salt": "c2FsdA==", "iterations": 1, "stored_key": ")" + v.StoredKey +
           R"(", "server_key": ")" + short32 + "\"}}",
       "adm", "verifier.server_key must be 32 bytes (SHA-256)"},
  };
  auto s = open();
  for (const Case& c : cases) {
    write(file(), c.text);
    BootstrapResult r = s->ConsumeBootstrap(root_);
    EXPECT_EQ(r.Applied, "");
    ASSERT_TRUE(r.Err.Is(ErrBootstrapInvalid)) << c.text;
    EXPECT_EQ(r.Err.message(), "auth: bootstrap-admin.json is invalid: " + c.reason +
                                   " (parked as bootstrap-admin.json.rejected)");
    EXPECT_EQ(read(file()), "<missing>");
    std::string p = read(parked());
    // The input was written with 0644, so the parked copy does not inherit its mode.
    EXPECT_EQ(mode(parked()), 0600);
    EXPECT_EQ(p.find("hunter2"), std::string::npos) << p;
    EXPECT_EQ(p.find(v.StoredKey), std::string::npos) << p;
    auto doc = fsutil::ParseJSON(p, "parked");
    ASSERT_OK(doc);
    // The name is kept as it was given, even when it is itself the reason for the refusal, and is
    // empty when the file had none.
    EXPECT_EQ((*doc)["user"], c.user);
    EXPECT_EQ((*doc)["reason"], c.reason);
  }
  EXPECT_TRUE(s->List().empty());

  // Broken JSON: parked with the decoder's reason and no name.
  write(file(), R"({"user": "adm", "password": "hunter2")");
  // The closing brace is missing, so the parser fails and no field can be relied on; the password
  // must still not show up in the parked file.
  BootstrapResult r = s->ConsumeBootstrap(root_);
  ASSERT_TRUE(r.Err.Is(ErrBootstrapInvalid));
  EXPECT_EQ(read(parked()).find("hunter2"), std::string::npos);
  EXPECT_EQ(read(file()), "<missing>");
}

// The bootstrap file follows the same rule as EnsureAdmin: a database user is not turned into an
// administrator, and the existing password stays valid.
TEST_F(BootstrapTest, ExistingDatabaseUserIsNotMadeAdmin) {
  auto s = open();
  User member;
  member.DB = "shop";
  ASSERT_OK(s->Create("clerk", "pw", member));
  write(file(), R"({"user": "clerk", "password": "takeover"})");
  BootstrapResult r = s->ConsumeBootstrap(root_);
  ASSERT_TRUE(r.Err.Is(ErrBootstrapInvalid));
  EXPECT_NE(r.Err.message().find("\"clerk\" is an existing database user, not an admin"), std::string::npos);
  EXPECT_FALSE(s->User("clerk")->Admin);
  EXPECT_OK(s->VerifyPassword("clerk", "pw"));
}

// A failed save is not the fault of the input, so the file is neither parked nor removed, and the
// same content succeeds once the obstacle is gone.
TEST_F(BootstrapTest, FailedSaveLeavesTheFileForTheNextRound) {
  auto s = open();
  write(file(), R"({"user": "ops", "password": "pw"})");
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".tmp"));
  BootstrapResult r = s->ConsumeBootstrap(root_);
  EXPECT_FALSE(r.Err.ok());
  EXPECT_EQ(r.Applied, "");
  EXPECT_FALSE(s->User("ops"));
  EXPECT_NE(read(file()), "<missing>");
  std::filesystem::remove(path_ + ".tmp");
  r = s->ConsumeBootstrap(root_);
  ASSERT_OK(r.Err);
  EXPECT_EQ(r.Applied, "ops");
}

TEST_F(BootstrapTest, AppliedButNotRemovableIsAppliedAgainEachRound) {
  auto s = open();
  // Fails only the removal of this one path and lets other operations through. The optional allows
  // the hook to be lifted in the middle of the test.
  std::optional<fsutil::ScopedFaultHook> busy(std::in_place, [path = file()](fsutil::Op op, std::string_view p) {
    return op == fsutil::Op::Unlink && p == path ? fsutil::Fault::Sys(EBUSY) : fsutil::Fault{};
  });
  write(file(), R"({"user": "ops", "password": "pw"})");
  std::string salts[2];
  for (std::string& salt : salts) {
    // Applied and Err are both set here: the administrator is in the store, but the leftover file
    // is reported. A caller must not take an error to mean that nothing was applied.
    BootstrapResult r = s->ConsumeBootstrap(root_);
    EXPECT_EQ(r.Applied, "ops");
    EXPECT_EQ(r.Err.message(), "auth: bootstrap applied but " + file() +
                                   " could not be removed: remove " + file() + ": " + std::strerror(EBUSY));
    EXPECT_EQ(r.Err.Errno(), EBUSY);
    salt = s->User("ops")->Salt;
  }
  busy.reset();
  // A new salt in the second round proves that the password was applied again and not skipped.
  EXPECT_NE(salts[0], salts[1]);
  EXPECT_OK(s->VerifyPassword("ops", "pw"));
  BootstrapResult r = s->ConsumeBootstrap(root_);
  EXPECT_OK(r.Err);
  EXPECT_EQ(read(file()), "<missing>");
}

TEST_F(BootstrapTest, WatcherAppliesAFileThatAppearsAndLogsOnce) {
  auto s = open();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::jthread watcher([&](std::stop_token stop) {
    // The log callback runs on the watcher's thread, so lines is guarded by the mutex and the
    // condition variable wakes the test.
    s->WatchBootstrap(stop, root_, std::chrono::milliseconds(10), [&](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
      cv.notify_all();
    });
  });
  write(file(), R"({"user": "late", "password": "pw"})");
  {
    // The inner block releases the mutex after the wait; the watcher needs it to log, and holding
    // it across the join below could block both threads.
    std::unique_lock lock(mu);
    // The predicate covers a line logged before the wait begins, as well as spurious wakeups.
    cv.wait(lock, [&] { return !lines.empty(); });
  }
  // A few more rounds with nothing to do.
  write(parked(), "marker");
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  watcher.request_stop();
  watcher.join();
  // Read without the mutex, which is fine because the watcher has been joined.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vorn-db: bootstrap-admin: admin \"late\" applied from bootstrap-admin.json");
  EXPECT_OK(s->VerifyPassword("late", "pw"));
  EXPECT_EQ(read(file()), "<missing>");
}

TEST_F(BootstrapTest, WatcherLogsRejections) {
  auto s = open();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::jthread watcher([&](std::stop_token stop) {
    s->WatchBootstrap(stop, root_, std::chrono::milliseconds(10), [&](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
      cv.notify_all();
    });
  });
  write(file(), R"({"user": "x"})");
  // Declared after the watcher, so it is destroyed first: the mutex is free again when the
  // jthread's destructor requests the stop and joins. Swapping the two could leave the watcher
  // stuck in its callback during the join.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !lines.empty(); });
  EXPECT_EQ(lines[0],
            "vorn-db: bootstrap-admin: auth: bootstrap-admin.json is invalid: a password or a verifier is "
            "required (parked as bootstrap-admin.json.rejected)");
}

}  // namespace
}  // namespace vorn::auth
