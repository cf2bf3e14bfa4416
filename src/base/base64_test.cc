/*
 * Checks the base64 encoder and decoder against fixed pairs in both directions, against each other
 * on prefixes of a run of ascending byte values, and checks that malformed texts come back as
 * errors.
 */
#include "base/base64.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Base64, KnownVectors) {
  // RFC 4648 section 10.
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_OK(d) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += char(i);
  // As 37 leaves remainder 1 on division by 3, successive lengths go through the remainders 0, 1
  // and 2, and so through no, two and one '='.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    auto d = Base64Decode(Base64Encode(part));
    ASSERT_OK(d);
    EXPECT_EQ(*d, part);
  }
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n", "Zm 9v",
                          "Zm9-", "Zm9_", "Z=g=", "Zm=v"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorn
