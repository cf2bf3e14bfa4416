// Load over configuration texts, the duration text, the memory defaults and the sample.
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::config {
namespace {

using namespace std::chrono_literals;

// Gives each test a temporary directory of its own and sends configuration texts through a real
// file, so that Load's reading and the path in its messages are covered along with the parsing.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/vorn-db.toml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overwrites the same file each time, so a test may call it repeatedly, and messages quote path_
  // whatever the text was.
  Result<Config> load(std::string_view text) {
    EXPECT_OK(fsutil::WriteFileSync(path_, text, 0644));
    return Load(path_);
  }

  std::string dir_, path_;
};

// These messages are spelled out again here instead of being shared with config.cc, so a change of
// wording there has to be repeated here.
const char kAdminGone[] =
    "config: the [admin] section is gone — admins live in the user store now; remove it (your admin "
    "already exists there) and reset a forgotten password with -reset-admin <user>";
const char kILP[] = "config: listen.ilp requires listen.ilp_db (an ILP line is bound to one database)";
const char kTLS[] = "config: TLS requires both tls.cert and tls.key; tls.require cannot be enabled without them";

// Pins the defaults: a file that leaves a key out depends on them, so changing one changes how
// existing files behave.
TEST_F(ConfigTest, EmptyFileGivesTheDefaults) {
  auto c = load("");
  ASSERT_OK(c);
  EXPECT_EQ(c->Root, "./vorn-db-server-data");
  EXPECT_EQ(c->Listen.PG, ":5432");
  EXPECT_EQ(c->Listen.ILP, "");
  EXPECT_EQ(c->Listen.ILPDB, "");
  EXPECT_EQ(c->Listen.ILPMaxConns, 1024);
  EXPECT_EQ(c->Listen.HTTP, "");
  EXPECT_EQ(c->Listen.HTTPDevOrigin, "");
  EXPECT_EQ(c->TLS.Cert, "");
  EXPECT_EQ(c->TLS.Key, "");
  EXPECT_FALSE(c->TLS.Require);
  const EngineConfig& e = c->Engine;
  EXPECT_EQ(e.GroupCommit.Std(), 50ms);
  EXPECT_EQ(e.MergeEvery.Std(), 30s);
  EXPECT_EQ(e.MergeBytes, 8388608);
  EXPECT_EQ(e.MergeThrottle, 0);
  EXPECT_EQ(e.MemBudget, 0);
  EXPECT_EQ(e.QueryMemBudget, 0);
  EXPECT_EQ(e.UniqueIndexBudget, 0);
  EXPECT_EQ(e.UniqueIdle.Std(), 10min);
  EXPECT_EQ(e.UniqueFlushBytes, 0);
  EXPECT_EQ(e.UniqueMaxRuns, 0);
  EXPECT_EQ(e.ReadSourceBudget, 0);
  EXPECT_EQ(e.ReadNodeBudget, 0);
  EXPECT_EQ(e.BlockCache, 0);
  // No statement timeout is set by default, unlike SlowStatement, which starts at one second.
  EXPECT_EQ(e.StatementTimeout.Nanos, 0);
  EXPECT_EQ(e.SlowStatement.Std(), 1s);
  EXPECT_EQ(c->Brume.DSN, "");
  EXPECT_EQ(c->Brume.Level, "");
  EXPECT_FALSE(c->Brume.Metrics);
}

// Each key gets a value other than its default, so a key that reaches no field shows up. The
// integers also differ from one another, which exposes two keys wired to each other's field.
TEST_F(ConfigTest, EveryKeyIsRead) {
  auto c = load(R"(
root = "/data"
[listen]
pg = "127.0.0.1:6000"
ilp = ":8089"
ilp_db = "metrics"
ilp_max_conns = 12
http = "127.0.0.1:8080"
http_dev_origin = "http://localhost:5173"
[tls]
cert = "c.pem"
key = "k.pem"
require = true
[engine]
group_commit = "0s"
merge_every = "1m"
merge_bytes = 1
merge_throttle = 2
mem_budget = 3
query_mem_budget = -4
unique_index_budget = 5
unique_idle = "1h30m"
unique_flush_bytes = 6
unique_max_runs = 7
read_source_budget = -1
read_node_budget = 9
block_cache = -10
statement_timeout = "2.5s"
slow_statement = 0
[brume]
dsn = "https://k@h:1/2"
level = "all"
metrics = true
)");
  ASSERT_OK(c);
  EXPECT_EQ(c->Root, "/data");
  EXPECT_EQ(c->Listen.PG, "127.0.0.1:6000");
  EXPECT_EQ(c->Listen.ILP, ":8089");
  EXPECT_EQ(c->Listen.ILPDB, "metrics");
  EXPECT_EQ(c->Listen.ILPMaxConns, 12);
  EXPECT_EQ(c->Listen.HTTP, "127.0.0.1:8080");
  EXPECT_EQ(c->Listen.HTTPDevOrigin, "http://localhost:5173");
  EXPECT_EQ(c->TLS.Cert, "c.pem");
  EXPECT_EQ(c->TLS.Key, "k.pem");
  EXPECT_TRUE(c->TLS.Require);
  const EngineConfig& e = c->Engine;
  EXPECT_EQ(e.GroupCommit.Nanos, 0);
  EXPECT_EQ(e.MergeEvery.Std(), 1min);
  EXPECT_EQ(e.MergeBytes, 1);
  EXPECT_EQ(e.MergeThrottle, 2);
  EXPECT_EQ(e.MemBudget, 3);
  // Negative numbers pass Load for the engine's integer settings; only ilp_max_conns has a range
  // check there.
  EXPECT_EQ(e.QueryMemBudget, -4);
  EXPECT_EQ(e.UniqueIndexBudget, 5);
  EXPECT_EQ(e.UniqueIdle.Std(), 90min);
  EXPECT_EQ(e.UniqueFlushBytes, 6);
  EXPECT_EQ(e.UniqueMaxRuns, 7);
  EXPECT_EQ(e.ReadSourceBudget, -1);
  EXPECT_EQ(e.ReadNodeBudget, 9);
  EXPECT_EQ(e.BlockCache, -10);
  EXPECT_EQ(e.StatementTimeout.Std(), 2500ms);
  // Written in the file as the bare integer 0, the one number a duration takes without a unit.
  EXPECT_EQ(e.SlowStatement.Nanos, 0);
  EXPECT_EQ(c->Brume.DSN, "https://k@h:1/2");
  EXPECT_EQ(c->Brume.Level, "all");
  EXPECT_TRUE(c->Brume.Metrics);
}

// Covers the three places where names are matched: top-level scalars, section names and the keys
// within a section.
TEST_F(ConfigTest, KeysMatchWithoutRegardToCase) {
  auto c = load("ROOT = \"/r\"\n[Listen]\nPG = \":7000\"\n[ENGINE]\nMerge_Bytes = 5\n");
  ASSERT_OK(c);
  EXPECT_EQ(c->Root, "/r");
  EXPECT_EQ(c->Listen.PG, ":7000");
  EXPECT_EQ(c->Engine.MergeBytes, 5);
  // The exactly named key wins over another spelling, wherever it stands.
  for (const char* text : {"[listen]\nPG = \":1\"\npg = \":2\"\n", "[listen]\npg = \":2\"\nPG = \":1\"\n"}) {
    // The two texts take different paths to the same result. In the first, pg overwrites what PG
    // has set; in the second, PG is skipped because pg has already set the field.
    auto d = load(text);
    ASSERT_OK(d);
    EXPECT_EQ(d->Listen.PG, ":2") << text;
  }
}

// Compares whole messages, since their position, key and wording are what an operator has to go
// by. The rows also fix which error wins when a file has several.
TEST_F(ConfigTest, ErrorTexts) {
  struct Case {
    const char* text;
    std::string err;  // the whole message, or a prefix when it ends in "..."
  } cases[] = {
      // Unknown keys: only the first in file order decides.
      {"foo = 1\n[admin]\nuser = \"x\"\n", "config: unknown key \"foo\""},
      {"[admin]\nuser = \"x\"\n", kAdminGone},
      {"[listen]\npg = \":1\"\n[admin]\nuser = \"x\"\n", kAdminGone},
      {"admin.user = \"x\"\n", kAdminGone},
      {"administrator = \"x\"\n", "config: unknown key \"administrator\""},
      {"[listen]\nport = 1\n[other]\n", "config: unknown key \"listen.port\""},
      {"[engine]\nmerge_bytes = 1\n[listen]\nbogus = 1\n[engine.deep]\nx = 1\n",
       "config: unknown key \"listen.bogus\""},
      {"[engine.deep]\nx = 1\n", "config: unknown key \"engine.deep\""},
      {"[nope.deeper]\nx = 1\n", "config: unknown key \"nope\""},
      // Cross-key rules.
      {"[listen]\nilp = \":8089\"\n", kILP},
      {"[tls]\ncert = \"c.pem\"\n", kTLS},
      {"[tls]\nkey = \"k.pem\"\n", kTLS},
      {"[tls]\nrequire = true\n", kTLS},
      {"[listen]\nilp_max_conns = 0\n", "config: listen.ilp_max_conns must be between 1 and 65536, not 0"},
      {"[listen]\nilp_max_conns = 65537\n", "config: listen.ilp_max_conns must be between 1 and 65536, not 65537"},
      // Wrong types and bad values name the line and the key.
      {"[engine]\nmerge_bytes = \"8\"\n", "config: PATH:2:1: engine.merge_bytes: expected an integer, found a string"},
      {"[engine]\ngroup_commit = 50\n", "config: PATH:2:1: engine.group_commit: missing unit in duration \"50\""},
      {"[engine]\ngroup_commit = \"50\"\n", "config: PATH:2:1: engine.group_commit: missing unit in duration \"50\""},
      {"[engine]\ngroup_commit = true\n",
       "config: PATH:2:1: engine.group_commit: expected a duration text, found a boolean"},
      {"[engine]\nunique_idle = \"10 m\"\n", "config: PATH:2:1: engine.unique_idle: unknown unit \" m\" in duration \"10 m\""},
      {"[tls]\nrequire = \"yes\"\n", "config: PATH:2:1: tls.require: expected a boolean, found a string"},
      {"root = 5\n", "config: PATH:1:1: root: expected a string, found an integer"},
      {"listen = \"x\"\n", "config: PATH:1:1: listen: expected a table, found a string"},
      {"[[listen]]\npg = \":1\"\n", "config: PATH:1:3: listen: expected a table, found an array"},
      // A type error is reported ahead of an unknown key.
      {"foo = 1\n[engine]\nmerge_bytes = 1.5\n", "config: PATH:3:1: engine.merge_bytes: expected an integer, found a float"},
      // The reader's own errors.
      {"[listen\n", "config: PATH:1:..."},
      {"root = \"a\"\nroot = \"b\"\n", "config: PATH:2:..."},
  };
  for (const Case& c : cases) {
    // Each text breaks at least one rule, so Load has to fail before there is a message to
    // compare.
    auto r = load(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    std::string want = c.err;
    // PATH stands for the temporary file, whose name is known only at run time. Each round
    // replaces one occurrence, until find reports none left.
    for (size_t at; (at = want.find("PATH")) != std::string::npos;) want.replace(at, 4, path_);
    // The parser's own messages are compared only up to the position, as their wording belongs to
    // toml++. Dropping the three dots turns "config: PATH:1:..." into the prefix to look for.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_EQ(r.error().message().substr(0, want.size()), want) << c.text << "\n" << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), want) << c.text;
    }
  }
}

// The counterparts of the refused combinations: a database name without its listener, a complete
// TLS set, require = false with no certificate, and a zero duration given both as an integer and
// as text.
TEST_F(ConfigTest, AcceptedCrossKeyCombinations) {
  for (const char* text : {"[listen]\nilp_db = \"x\"\n", "[listen]\nilp = \":1\"\nilp_db = \"x\"\n",
                           "[tls]\ncert = \"c\"\nkey = \"k\"\nrequire = true\n", "[tls]\nrequire = false\n",
                           "[engine]\ngroup_commit = 0\n", "[engine]\ngroup_commit = \"0s\"\n"}) {
    auto r = load(text);
    EXPECT_OK(r) << text;
  }
}

// The two ways reading can fail: a path that does not exist has a fixed message, and anything else
// passes on the reader's text.
TEST_F(ConfigTest, MissingAndUnreadableFiles) {
  auto r = Load(dir_ + "/absent.toml");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config: " + dir_ + "/absent.toml not found (generate one with -sample-config)");
  r = Load(dir_);  // a directory cannot be read as a file
  ASSERT_FALSE(r.has_value());
  // Only the prefix is checked, because the rest comes from the file reader.
  EXPECT_EQ(r.error().message().rfind("config: ", 0), 0u);
}

// Holds the sample to its promise that Load accepts it as printed. A key renamed in Parse but not
// in the sample fails here as unknown.
TEST_F(ConfigTest, SampleConfigLoadsUnchanged) {
  std::string_view sample = SampleConfig();
  // The exact first line and the blank line at the end are part of what is checked, so edits at
  // either end of the sample have to be made here as well.
  EXPECT_TRUE(sample.starts_with("# vorn-db-server node configuration.\n"));
  EXPECT_TRUE(sample.ends_with("metrics = false\n\n"));
  auto c = load(sample);
  ASSERT_OK(c);
  // The root and the log level differ from the built-in defaults, which shows that the sample's
  // values are really read. The engine values checked below equal the defaults, so the sample does
  // not drift from them.
  EXPECT_EQ(c->Root, "/var/lib/vorn-db-server");
  EXPECT_EQ(c->Listen.PG, ":5432");
  EXPECT_EQ(c->Engine.GroupCommit.Std(), 50ms);
  EXPECT_EQ(c->Engine.MergeEvery.Std(), 30s);
  EXPECT_EQ(c->Engine.MergeBytes, 8388608);
  EXPECT_EQ(c->Brume.Level, "warn");
  EXPECT_FALSE(c->Brume.Metrics);
  // Options, statements and a file name that the sample's text has to mention. Load ignores
  // comments, so nothing else here would notice if such guidance were dropped.
  for (const char* needle : {"-reset-admin <user>", "CREATE DATABASE", "CREATE USER", "SHOW DATABASES",
                             "SHOW USERS", "DROP USER", "DROP DATABASE", "ALTER USER", "users.json"}) {
    EXPECT_NE(sample.find(needle), std::string_view::npos) << needle;
  }
}

// Runs UnmarshalText over the accepted forms and then the refused ones, with both ends of the
// int64 range in each direction that matters.
TEST(Duration, Texts) {
  // The two byte-escaped rows are the micro sign and the Greek letter mu, which look alike but are
  // different characters; both mean microseconds. The last row adds up to the maximum exactly:
  // 2562047h47m16s is 9223372036 seconds, and the fraction supplies the remaining 854775807
  // nanoseconds. The minimum has a magnitude one larger than the maximum, so it cannot be read as
  // a positive int64 and then negated.
  struct Case {
    const char* text;
    int64_t nanos;
  } good[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"50ms", 50000000},
      {"1h30m", 5400000000000},
      {"1.5s", 1500000000},
      {"-2m", -120000000000},
      {"+3h", 10800000000000},
      {"1ns", 1},
      {"2us", 2000},
      {"2\xc2\xb5s", 2000},
      {"2\xce\xbcs", 2000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const Case& c : good) {
    Duration d;
    Error err = d.UnmarshalText(c.text);
    ASSERT_OK(err) << c.text;
    EXPECT_EQ(d.Nanos, c.nanos) << c.text;
  }
  // A number without a unit, an unknown unit and a malformed text have separate messages. A space
  // counts as part of the unit, hence " s". 2562048h is 9223372800 seconds, just past the
  // 9223372036 that fit, and overflow is reported as an invalid duration.
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"50", "missing unit in duration \"50\""},
      {"1", "missing unit in duration \"1\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"5 s", "unknown unit \" s\" in duration \"5 s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1s2", "missing unit in duration \"1s2\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"--1s", "invalid duration \"--1s\""},
  };
  for (const Bad& b : bad) {
    // Starts from 42 and not from 0, so that a failed parse that stored zero or a partial sum
    // would be seen.
    Duration d{42};
    Error err = d.UnmarshalText(b.text);
    EXPECT_EQ(err.message(), b.err) << b.text;
    EXPECT_EQ(d.Nanos, 42) << b.text;  // unchanged on failure
  }
}

// Each budget is a quarter of the limit held within its own bounds, so the rows are chosen to land
// inside the bounds, below them and above them.
TEST(DeriveMemoryDefaults, FillsUnsetBudgets) {
  constexpr int64_t MiB = 1048576;
  // A limit of 256 MiB gives 64 for all three. 64 MiB gives a quarter of 16, which mem_budget
  // raises to its floor of 32. 16384 MiB gives 4096, cut to 512, 1024 and 512. 2048 MiB gives 512,
  // exactly the upper bound of two of them.
  struct Case {
    int64_t limit, mem, query, unique;
  } cases[] = {
      {256 * MiB, 64 * MiB, 64 * MiB, 64 * MiB},
      {64 * MiB, 32 * MiB, 16 * MiB, 16 * MiB},
      {16384 * MiB, 512 * MiB, 1024 * MiB, 512 * MiB},
      {2048 * MiB, 512 * MiB, 512 * MiB, 512 * MiB},
  };
  for (const Case& c : cases) {
    // A new Config for each row, because a budget filled once is no longer 0 and would be left
    // alone by the next call.
    Config cfg;
    std::vector<std::string> notes = cfg.DeriveMemoryDefaults(c.limit);
    EXPECT_EQ(cfg.Engine.MemBudget, c.mem);
    EXPECT_EQ(cfg.Engine.QueryMemBudget, c.query);
    EXPECT_EQ(cfg.Engine.UniqueIndexBudget, c.unique);
    EXPECT_EQ(notes, (std::vector<std::string>{fmt::format("mem_budget={}MiB", c.mem / MiB),
                                               fmt::format("query_mem_budget={}MiB", c.query / MiB),
                                               fmt::format("unique_index_budget={}MiB", c.unique / MiB)}));
  }
  // Budgets the file set, negative ones included, are left alone.
  Config set;
  // Only exactly 0 counts as unset, so -1 is kept and no note is returned for it.
  set.Engine.MemBudget = 1;
  set.Engine.QueryMemBudget = -1;
  set.Engine.UniqueIndexBudget = 7;
  EXPECT_TRUE(set.DeriveMemoryDefaults(256 * MiB).empty());
  EXPECT_EQ(set.Engine.QueryMemBudget, -1);
  Config some;
  some.Engine.QueryMemBudget = 5;
  // The division drops the remainder: a quarter of 100 MiB and 3 bytes is exactly 25 MiB.
  // mem_budget rises to its floor of 32, unique_index_budget takes the 25, and query_mem_budget,
  // already set, gets no note.
  EXPECT_EQ(some.DeriveMemoryDefaults(100 * MiB + 3),
            (std::vector<std::string>{"mem_budget=32MiB", "unique_index_budget=25MiB"}));
}

}  // namespace
}  // namespace vorn::config
