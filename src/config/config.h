// The node's configuration file (TOML) read into Config with its defaults, the duration
// text of its settings, the control group's memory limit with the budgets derived from it,
// and the annotated sample configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::config {

// A signed count of nanoseconds, written in the file as text: an optional sign, then one or
// more numbers (digits with an optional fraction) each followed by a unit among "ns", "us"
// (also "µs"), "ms", "s", "m" and "h", with no spaces: "50ms", "1h30m", "1.5s", "-2m". "0"
// alone is zero.
struct Duration {
  int64_t Nanos = 0;

  // Parses one duration text; on failure the value is unchanged.
  Error UnmarshalText(std::string_view text);
  std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(Nanos); }
  int64_t Millis() const { return Nanos / 1000000; }

  static constexpr Duration Of(std::chrono::nanoseconds d) { return Duration{d.count()}; }
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

struct ListenConfig {
  std::string PG = ":5432";
  std::string ILP;
  std::string ILPDB;
  // Line-protocol connections served at once (they need no credentials); one more is closed.
  int64_t ILPMaxConns = 1024;
  std::string HTTP;
  std::string HTTPDevOrigin;
};

struct TLSConfig {
  std::string Cert;
  std::string Key;
  bool Require = false;
};

struct EngineConfig {
  Duration GroupCommit = Duration::Of(std::chrono::milliseconds(50));
  Duration MergeEvery = Duration::Of(std::chrono::seconds(30));
  int64_t MergeBytes = 8388608;
  int64_t MergeThrottle = 0;
  int64_t MemBudget = 0;
  int64_t QueryMemBudget = 0;
  int64_t UniqueIndexBudget = 0;
  Duration UniqueIdle = Duration::Of(std::chrono::minutes(10));
  int64_t UniqueFlushBytes = 0;
  int64_t UniqueMaxRuns = 0;
  int64_t ReadSourceBudget = 0;
  int64_t ReadNodeBudget = 0;
  int64_t BlockCache = 0;  // decoded-block cache of all databases, bytes; 0 default, < 0 off
  Duration StatementTimeout;
  Duration SlowStatement = Duration::Of(std::chrono::seconds(1));
};

struct BrumeConfig {
  std::string DSN;
  std::string Level;
  bool Metrics = false;
};

// Every setting of the file; a key the file leaves out keeps the default given here.
struct Config {
  std::string Root = "./vorn-db-server-data";
  ListenConfig Listen;
  TLSConfig TLS;
  EngineConfig Engine;
  BrumeConfig Brume;

  // Fills mem_budget, query_mem_budget and unique_index_budget that are exactly 0 from a
  // memory limit (a quarter of it, clamped per budget) and returns one note per filled
  // budget in that order ("mem_budget=64MiB").
  std::vector<std::string> DeriveMemoryDefaults(int64_t limit);
};

// Reads and checks the configuration file at path. Every error begins "config: ".
Result<Config> Load(const std::string& path);
// Checks the text of a configuration file as Load does; path names it in messages.
Result<Config> Parse(std::string_view text, const std::string& path);

// Checks one listener address before it is written into the file: empty passes (the
// listener is off); otherwise host:port ("[v6]:port"), the host empty or an IP literal, the
// port a number from 1 to 65535. Messages start with name and quote the address.
Error CheckListenAddr(std::string_view name, std::string_view addr);

// value as a TOML basic string: double quotes, a backslash before '"' and '\\', control
// characters in TOML's escape forms, every other byte as it is.
std::string TOMLString(std::string_view value);

// The memory limit of the control group the process runs in (cgroup v2, walking up from
// the process's group, else the v1 memory controller), when there is one.
std::optional<int64_t> CgroupMemoryLimit();

// The annotated sample configuration printed by -sample-config; Load accepts it unchanged.
std::string_view SampleConfig();

}  // namespace vorn::config
