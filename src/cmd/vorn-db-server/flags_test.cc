/*
 * Checks the flag parser with a table of argument lists and the usage text by searching it for
 * fragments. Each row of the table gives the expected outcome and, for a run, all four values, so
 * defaults left alone are checked along with the flags that were set. A second test pins the exact
 * wording of two errors.
 */
#include "cmd/vorn-db-server/flags.h"

#include <gtest/gtest.h>

namespace vorn::node {
namespace {

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    ParsedFlags::Outcome what;
    std::string config, resetAdmin, setupListen;
    bool sample;
  };
  const Case cases[] = {
      {{}, ParsedFlags::Run, "vorn-db.toml", "", "127.0.0.1:8086", false},
      {{"-config", "a.toml"}, ParsedFlags::Run, "a.toml", "", "127.0.0.1:8086", false},
      {{"--config", "a.toml"}, ParsedFlags::Run, "a.toml", "", "127.0.0.1:8086", false},
      {{"-config=b.toml", "-reset-admin=ops"}, ParsedFlags::Run, "b.toml", "ops", "127.0.0.1:8086", false},
      {{"--setup-listen=:9000", "-sample-config"}, ParsedFlags::Run, "vorn-db.toml", "", ":9000", true},
      {{"-sample-config=false"}, ParsedFlags::Run, "vorn-db.toml", "", "127.0.0.1:8086", false},
      {{"-config=", "x"}, ParsedFlags::Run, "", "", "127.0.0.1:8086", false},
      // arguments after the flags are ignored, also ones that look like flags
      {{"-config", "c", "extra", "-bogus"}, ParsedFlags::Run, "c", "", "127.0.0.1:8086", false},
      {{"--", "-bogus"}, ParsedFlags::Run, "vorn-db.toml", "", "127.0.0.1:8086", false},
      {{"-h"}, ParsedFlags::Help, "vorn-db.toml", "", "127.0.0.1:8086", false},
      {{"--help"}, ParsedFlags::Help, "vorn-db.toml", "", "127.0.0.1:8086", false},
      {{"-bogus"}, ParsedFlags::Bad, "", "", "", false},
      {{"-config"}, ParsedFlags::Bad, "", "", "", false},
      {{"-sample-config=maybe"}, ParsedFlags::Bad, "", "", "", false},
      {{"---config", "x"}, ParsedFlags::Bad, "", "", "", false},
  };
  // How much of a row is compared depends on its outcome: a bad one needs only some error text,
  // and a help one only the outcome itself.
  for (const Case& c : cases) {
    // Names the failing row by its arguments, since all rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedFlags p = ParseFlags(c.args);
    ASSERT_EQ(p.What, c.what) << p.Error;
    if (c.what == ParsedFlags::Bad) {
      EXPECT_FALSE(p.Error.empty());
      continue;
    }
    if (c.what != ParsedFlags::Run) continue;
    EXPECT_EQ(p.Values.Config, c.config);
    EXPECT_EQ(p.Values.ResetAdmin, c.resetAdmin);
    EXPECT_EQ(p.Values.SetupListen, c.setupListen);
    EXPECT_EQ(p.Values.SampleConfig, c.sample);
  }
}

TEST(Flags, ErrorsAndUsage) {
  EXPECT_EQ(ParseFlags({"-bogus=1"}).Error, "flag provided but not defined: -bogus");
  // The message shows one dash although two were typed, because it is built from the name with its
  // dashes removed.
  EXPECT_EQ(ParseFlags({"--reset-admin"}).Error, "flag needs an argument: -reset-admin");
  std::string u = Usage("vorn-db-server");
  // The line break straight after "-sample-config" proves that a boolean flag is listed without
  // the "string" suffix.
  for (const char* want : {"-config string", "(default \"vorn-db.toml\")", "-sample-config\n",
                           "(default \"127.0.0.1:8086\")", "-reset-admin string",
                           "first-run wizard listen (used only when no config exists)"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace vorn::node
