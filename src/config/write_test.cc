// Listener address checks and TOML basic strings, read back through Parse.
#include <gtest/gtest.h>

#include "config/config.h"
#include "testing/testing.h"

namespace vorn::config {
namespace {

// Tests the address check against a table of exact messages, TOMLString by parsing its output
// back, and Parse by the errors it returns. In the address table an empty err means the address is
// accepted. The rows cover both ends of the port range and each kind of refusal: form, missing
// port, host and port number.
TEST(CheckListenAddr, Table) {
  struct Case {
    std::string_view addr, err;
  };
  const Case cases[] = {
      {"", ""},
      {":5432", ""},
      {"127.0.0.1:5432", ""},
      {"0.0.0.0:1", ""},
      {"[::1]:65535", ""},
      {"[::]:8086", ""},
      {"5432", "pg: \"5432\" is not host:port"},
      {"::1:5432", "pg: \"::1:5432\" is not host:port"},
      {"[::1]5432", "pg: \"[::1]5432\" is not host:port"},
      {"127.0.0.1:", "pg: \"127.0.0.1:\" has no port"},
      {"localhost:5432", "pg: \"localhost:5432\" is not a bindable address — use an IP or leave the host empty"},
      {"[db.example]:5432",
       "pg: \"[db.example]:5432\" is not a bindable address — use an IP or leave the host empty"},
      {":65536", "pg: \":65536\" has no port from 1 to 65535"},
      {":0", "pg: \":0\" has no port from 1 to 65535"},
      {":postgres", "pg: \":postgres\" has no port from 1 to 65535"},
      {":-1", "pg: \":-1\" has no port from 1 to 65535"},
  };
  for (const Case& c : cases) {
    Error err = CheckListenAddr("pg", c.addr);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.err) << c.addr;
  }
}

TEST(TOMLString, ReadsBackTheSameText) {
  // The explicit length 13 keeps the text after the NUL, and the literal is split because "\x07de"
  // would read on as one longer hex escape. "true" must come back as text, not as a boolean.
  const std::string_view values[] = {
      "", "plain", "with \"quotes\"", "back\\slash\\", "C:\\data\\\"x\"", "tab\tline\nret\r",
      std::string_view("nul\0bell\x07" "del\x7f", 13), "utf-8 µs — ok", "true",
  };
  for (std::string_view v : values) {
    std::string text = "root = " + TOMLString(v) + "\n";
    auto cfg = Parse(text, "test.toml");
    ASSERT_OK(cfg) << text;
    EXPECT_EQ(cfg->Root, v) << text;
  }
  // Reading back cannot show which escape was chosen, so the exact output is pinned here.
  EXPECT_EQ(TOMLString("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");
}

TEST(Parse, RefusesWhatLoadRefuses) {
  // Valid TOML with a cert but an empty key: Parse must check settings against each other, not
  // just the syntax.
  auto cfg = Parse("[tls]\ncert = \"c.pem\"\nkey = \"\"\n", "x.toml");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "config: TLS requires both tls.cert and tls.key; tls.require cannot be enabled without them");
  auto bad = Parse("root = \n", "x.toml");
  ASSERT_FALSE(bad.has_value());
  // Only the file and line prefix is compared, leaving the wording after it free.
  EXPECT_TRUE(bad.error().message().starts_with("config: x.toml:1:")) << bad.error().message();
}

}  // namespace
}  // namespace vorn::config
