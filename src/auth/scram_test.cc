// The SCRAM-SHA-256 exchange against a client written here from RFC 5802 / RFC 7677 with
// OpenSSL's primitives, checked first against the RFC 7677 example.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <random>

#include "auth/auth.h"
#include "auth/scram_internal.h"
#include "base/base64.h"
#include "testing/testing.h"

namespace vorn::auth {
namespace {

// Checks the key schedule, the attribute parser and whole exchanges, with expected hashes computed
// by direct OpenSSL calls instead of the functions under test. Client turns a server-first message
// into a client-final one and remembers the signature it expects back; ScramTest holds a fresh
// verifier per test, and its login passes messages between Client and the server. Tests that alter
// a message or reuse a server drive the two sides themselves. Base64 and attribute parsing are
// shared with the server code, so the fixed texts of the RFC example and the parser test matter
// for those.
std::string hmac(std::string_view key, std::string_view msg) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha(std::string_view data) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// A decoding failure is recorded but the test goes on with an empty string; the ASSERT macros
// cannot be used in a function that returns a value.
std::string unb64(std::string_view s) {
  auto r = Base64Decode(s);
  EXPECT_OK(r) << s;
  return r.value_or("");
}

// A missing attribute and one with an empty value both give "".
std::string attr(std::string_view msg, char name) {
  auto a = detail::parseAttrs(msg);
  EXPECT_TRUE(a.has_value());
  auto it = a->find(name);
  return it == a->end() ? "" : it->second;
}

// The client side of one exchange.
struct Client {
  // password, and gs2 if it is not the default, must be set before the messages are made. bare
  // comes from first(), or is set by hand, and final() signs it.
  std::string password, gs2 = "n,,", bare;
  // Filled in by final(); acceptsServerFinal means something only after that.
  std::string authMessage, serverSignature;

  // The user name stays empty: first("abc") gives "n,,n=,r=abc".
  std::string first(std::string nonce) {
    bare = "n=," + std::string("r=") + nonce;
    return gs2 + bare;
  }
  // The client-final message for a server-first message.
  std::string final(const std::string& serverFirst) {
    std::string salt = unb64(attr(serverFirst, 's'));
    // The count and the salt come from the server's message, so a wrong value there shows up as a
    // failed proof.
    int iterations = std::stoi(attr(serverFirst, 'i'));
    unsigned char salted[32];
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), iterations,
                      EVP_sha256(), 32, salted);
    std::string saltedPw(reinterpret_cast<char*>(salted), 32);
    std::string clientKey = hmac(saltedPw, "Client Key");
    // gs2 is echoed here as well as sent in first(), so changing that one field keeps both
    // messages consistent.
    std::string withoutProof = "c=" + Base64Encode(gs2) + ",r=" + attr(serverFirst, 'r');
    authMessage = bare + "," + serverFirst + "," + withoutProof;
    // The HMAC key is the hash of the client key, which is the value the server stores; that lets
    // the server compute the same signature and undo the XOR below.
    std::string sig = hmac(sha(clientKey), authMessage);
    std::string proof(32, '\0');
    for (int i = 0; i < 32; i++) proof[i] = char(clientKey[i] ^ sig[i]);
    serverSignature = hmac(hmac(saltedPw, "Server Key"), authMessage);
    return withoutProof + ",p=" + Base64Encode(proof);
  }
  bool acceptsServerFinal(std::string_view serverFinal) const {
    return serverFinal == "v=" + Base64Encode(serverSignature);
  }
};

TEST(ScramClient, MatchesTheRFC7677Example) {
  Client c;
  c.password = "pencil";
  // Set directly because the example names a user, which first() does not. No server runs here:
  // this settles that the client is right before it is used to judge the server.
  c.bare = "n=user,r=rOprNGfwEbeRWgbNEkqO";
  std::string final =
      c.final("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
  EXPECT_EQ(final,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(c.acceptsServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

TEST(KeySchedule, SaltedPasswordIsPBKDF2AndOneIterationIsU1) {
  std::string salt = "NaCl-salt";
  // The length is given because the literal starts with a zero byte and would otherwise make an
  // empty string.
  std::string u1 = hmac("pw", salt + std::string("\x00\x00\x00\x01", 4));
  std::string u2 = hmac("pw", u1);
  std::string u3 = hmac("pw", u2);
  std::string x3(32, '\0');
  // Three iterations are the XOR of U1, U2 and U3, not U3 alone. Counts of 0 and 1 must both stop
  // at U1.
  for (int i = 0; i < 32; i++) x3[i] = char(u1[i] ^ u2[i] ^ u3[i]);
  EXPECT_EQ(detail::saltedPassword("pw", salt, 1), u1);
  EXPECT_EQ(detail::saltedPassword("pw", salt, 0), u1);
  EXPECT_EQ(detail::saltedPassword("pw", salt, 3), x3);
  EXPECT_EQ(detail::hmacSHA256("pw", "msg"), hmac("pw", "msg"));
}

TEST(KeySchedule, VerifierOfTheRFCExample) {
  User v = detail::verifierFor("pencil", unb64("W22ZaJ0SNY7soEsUEjb6gQ=="), 4096);
  unsigned char salted[32];
  std::string salt = unb64("W22ZaJ0SNY7soEsUEjb6gQ==");
  PKCS5_PBKDF2_HMAC("pencil", 6, reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), 4096,
                    EVP_sha256(), 32, salted);
  std::string sp(reinterpret_cast<char*>(salted), 32);
  EXPECT_EQ(v.Salt, "W22ZaJ0SNY7soEsUEjb6gQ==");
  EXPECT_EQ(v.Iterations, 4096);
  EXPECT_EQ(unb64(v.StoredKey), sha(hmac(sp, "Client Key")));
  EXPECT_EQ(unb64(v.ServerKey), hmac(sp, "Server Key"));

  auto derived = detail::deriveVerifier("pencil");
  ASSERT_OK(derived);
  EXPECT_EQ(unb64(derived->Salt).size(), 16u);
  EXPECT_EQ(derived->Iterations, 4096);
  // The salt is random, so the keys cannot be fixed in advance; feeding the salt back into
  // verifierFor must reproduce the whole record.
  EXPECT_EQ(*derived, detail::verifierFor("pencil", unb64(derived->Salt), 4096));
}

TEST(ParseAttrs, SkipsNonAttributesAndRefusesRepeats) {
  // Of the seven pieces, "x" is too short, "=y" and "zz" lack '=' in second place, and the
  // trailing comma leaves an empty one. That leaves n, r and e, and e keeps its second '='.
  auto a = detail::parseAttrs("n=,r=abc,x,=y,zz,e=a=b,");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(a->at('n'), "");
  EXPECT_EQ(a->at('r'), "abc");
  EXPECT_EQ(a->at('e'), "a=b");
  EXPECT_FALSE(detail::parseAttrs("r=a,r=b").has_value());
  auto empty = detail::parseAttrs("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

class ScramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = detail::deriveVerifier("correct horse");
    ASSERT_OK(v);
    user_ = *v;
  }
  // Runs a whole exchange with the given password; the server-final message or the error.
  Result<std::string> login(const User& user, const std::string& password, Client* out = nullptr) {
    Client c;
    c.password = password;
    auto s = NewScramServer(user, c.first("fyko+d2lbbFgONRv9qkxdawL"));
    if (!s.has_value()) return s.error();
    auto fin = s->Finish(c.final(s->ServerFirst()));
    // Copied after final() has run, so the caller's client knows the expected signature, also when
    // Finish refuses. If the server refuses the first message, out is left untouched.
    if (out != nullptr) *out = c;
    return fin;
  }
  User user_;
};

TEST_F(ScramTest, ServerFirstCarriesBothNoncesSaltAndIterations) {
  auto s = NewScramServer(user_, "n,,n=,r=abc");
  ASSERT_OK(s);
  const std::string& sf = s->ServerFirst();
  ASSERT_EQ(sf.substr(0, 5), "r=abc");
  // "r=abc" takes 5 characters and the server's 18 random bytes take 24 in base64, so the salt
  // attribute starts at offset 29.
  std::string serverPart = sf.substr(5, 24);
  EXPECT_EQ(unb64(serverPart).size(), 18u);
  EXPECT_EQ(sf.substr(29), ",s=" + user_.Salt + ",i=4096");
  auto again = NewScramServer(user_, "n,,n=,r=abc");
  ASSERT_OK(again);
  EXPECT_NE(again->ServerFirst(), sf);  // a fresh server nonce per exchange
}

TEST_F(ScramTest, ClientFirstMessages) {
  // The messages show the order of the checks: header first, then repeated names, then the nonce.
  // "n,a=admin," is refused because only the exact three-byte headers pass, while the name "bob"
  // is accepted without being compared with the record.
  struct Case {
    const char* msg;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"n,,n=,r=abc", nullptr},
      {"y,,n=,r=abc", nullptr},
      {"n,,n=bob,x=ext,r=abc", nullptr},
      {"p=tls-server-end-point,,n=,r=abc", "auth: unsupported gs2 header"},
      {"n,a=admin,n=,r=abc", "auth: unsupported gs2 header"},
      {"n,", "auth: unsupported gs2 header"},
      {"", "auth: unsupported gs2 header"},
      {"n,,n=,r=", "auth: missing client nonce"},
      {"n,,n=user", "auth: missing client nonce"},
      {"n,,n=,r=a,r=b", "auth: malformed client-first message"},
  };
  for (const Case& c : cases) {
    auto s = NewScramServer(user_, c.msg);
    if (c.err == nullptr) {
      EXPECT_OK(s) << c.msg;
    } else {
      ASSERT_FALSE(s.has_value()) << c.msg;
      EXPECT_EQ(s.error().message(), c.err) << c.msg;
    }
  }
}

TEST_F(ScramTest, RightPasswordGivesServerSignatureTheClientAccepts) {
  Client c;
  auto fin = login(user_, "correct horse", &c);
  ASSERT_OK(fin);
  EXPECT_TRUE(c.acceptsServerFinal(*fin));
}

TEST_F(ScramTest, YHeaderMustBeEchoedAsY) {
  Client c;
  c.password = "correct horse";
  // The client must then send "eSws" in its final message; a server that expected "biws" for both
  // headers would fail here.
  c.gs2 = "y,,";
  auto s = NewScramServer(user_, c.first("nonce"));
  ASSERT_OK(s);
  auto fin = s->Finish(c.final(s->ServerFirst()));
  ASSERT_OK(fin);
  EXPECT_TRUE(c.acceptsServerFinal(*fin));
}

TEST_F(ScramTest, WrongPasswordFails) {
  // The proof is well formed and 32 bytes long, so only the comparison with the stored key can
  // refuse it.
  auto fin = login(user_, "correct horsf");
  ASSERT_FALSE(fin.has_value());
  EXPECT_TRUE(fin.error().Is(ErrBadCredentials));
}

TEST_F(ScramTest, IterationCountOfOne) {
  // The record's own count must reach the client: a server that announced kIterations instead
  // would make the proof fail.
  User one = detail::verifierFor("pw", "salt-bytes", 1);
  Client c;
  auto fin = login(one, "pw", &c);
  ASSERT_OK(fin);
  EXPECT_TRUE(c.acceptsServerFinal(*fin));
}

TEST_F(ScramTest, BadClientFinalMessages) {
  Client c;
  c.password = "correct horse";
  auto s = NewScramServer(user_, c.first("clientnonce"));
  ASSERT_OK(s);
  std::string good = c.final(s->ServerFirst());
  std::string combined = attr(s->ServerFirst(), 'r');
  std::string proof = attr(good, 'p');
  std::string rawProof = unb64(proof);

  // Valid base64 of 31 bytes, so it gets past decoding and is stopped by the length check.
  std::string shortProof = Base64Encode(rawProof.substr(0, 31));
  std::string flipped = rawProof;
  // One changed bit keeps the length right but yields another client key, whose hash does not
  // match.
  flipped[0] = char(flipped[0] ^ 1);
  // Each message departs from the good one in a single respect. In the last, "x=1" stands before
  // ",p=" and so belongs to the text the server signs, though the client's proof did not cover it.
  const std::string cases[] = {
      "c=" + Base64Encode("y,,") + ",r=" + combined + ",p=" + proof,  // header changed
      "c=biws,r=clientnonce,p=" + proof,                              // only the client's nonce
      "c=biws,r=" + combined + ",p=" + shortProof,                    // 31-byte proof
      "c=biws,r=" + combined + ",p=" + proof.substr(1),               // not base64
      "c=biws,r=" + combined + ",p=",                                 // empty proof
      "c=biws,r=" + combined,                                         // no proof
      "r=" + combined + ",p=" + proof,                                // no channel binding
      "c=biws,r=" + combined + ",p=" + Base64Encode(flipped),         // wrong proof
      "c=biws,c=biws,r=" + combined + ",p=" + proof,                  // repeated attribute
      "c=biws,r=" + combined + ",x=1,p=" + proof,                     // proof over other text
  };
  for (const std::string& msg : cases) {
    auto fin = s->Finish(msg);
    ASSERT_FALSE(fin.has_value()) << msg;
    EXPECT_TRUE(fin.error().Is(ErrBadCredentials)) << msg << ": " << fin.error().message();
  }
  // None of that changed the exchange: the right message still succeeds, twice alike.
  auto fin = s->Finish(good);
  ASSERT_OK(fin);
  EXPECT_TRUE(c.acceptsServerFinal(*fin));
  auto again = s->Finish(good);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *fin);
}

TEST_F(ScramTest, DamagedStoredVerifierIsNotBadCredentials) {
  User damaged = user_;
  // The stored key is decoded before the proof is compared, so the decoder's error surfaces as it
  // is, and a damaged record can be told from a wrong password.
  damaged.StoredKey = "not base64!";
  auto fin = login(damaged, "correct horse");
  ASSERT_FALSE(fin.has_value());
  EXPECT_FALSE(fin.error().Is(ErrBadCredentials));
  EXPECT_NE(fin.error().message().find("base64"), std::string::npos);

  damaged = user_;
  // The server key is decoded only after the proof has matched, so this case needs the right
  // password to reach the error.
  damaged.ServerKey = "@@@@";
  fin = login(damaged, "correct horse");
  ASSERT_FALSE(fin.has_value());
  EXPECT_FALSE(fin.error().Is(ErrBadCredentials));
}

// Client messages are network input: arbitrary bytes never crash the exchange and never
// get past the proof.
TEST_F(ScramTest, ArbitraryMessagesAreRefusedSafely) {
  // The fixed seed gives the same messages on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const char kChars[] = "nyrcpsiva=,+/0123456789ABCxyz\0\xff";
  // The explicit size keeps the zero byte inside the array, where a plain conversion would stop,
  // and leaves out only the terminator. The alphabet is rich in attribute names and separators, so
  // some of the junk parses.
  const std::string alphabet(kChars, sizeof kChars - 1);
  auto junk = [&](size_t maxLen) {
    std::string out(rng() % (maxLen + 1), '\0');
    for (char& ch : out) ch = alphabet[rng() % alphabet.size()];
    return out;
  };
  for (int i = 0; i < 2000; i++) {
    // Half the messages get a valid header, so that junk reaches the attribute parser and not just
    // the header check.
    std::string first = (i % 2 == 0 ? "n,," : "") + junk(40);
    auto s = NewScramServer(user_, first);
    // Refusing the first message is a proper outcome; only accepted ones go on to Finish.
    if (!s.has_value()) continue;
    std::string nonce = attr(s->ServerFirst(), 'r');
    for (int j = 0; j < 4; j++) {
      // Even rounds carry the right nonce, and "biws" suits the "n,," header, so the junk is
      // tested as a proof. Odd rounds are junk throughout and exercise the earlier checks.
      std::string final = j % 2 == 0 ? "c=biws,r=" + nonce + ",p=" + junk(60) : junk(80);
      auto fin = s->Finish(final);
      ASSERT_FALSE(fin.has_value()) << final;
      EXPECT_TRUE(fin.error().Is(ErrBadCredentials)) << final;
    }
  }
}

}  // namespace
}  // namespace vorn::auth
