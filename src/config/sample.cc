// The annotated sample configuration that -sample-config prints.
#include "config/config.h"

namespace vorn::config {

namespace {

// Holds the sample configuration as one raw string literal and hands it out unchanged. Everything
// between the delimiters is output, so a remark for maintainers placed inside would be printed as
// well, and the text must not contain a closing parenthesis directly followed by a double quote,
// which would end the literal. The order matters to TOML: root stands before the first [table]
// header, since a key below a header belongs to that table. Durations are quoted strings in the
// form Duration::UnmarshalText reads, such as "50ms" for 50000000 nanoseconds.
constexpr std::string_view kSample = R"(# vorn-db-server node configuration.
#
# No credentials live in this file. The first-run wizard creates the administrator in the
# node's user store (SCRAM-hashed, in <root>/users.json). A forgotten administrator password
# is reset offline, with the node stopped:
#   vorn-db-server -config vorn-db.toml -reset-admin <user>
#
# Databases and database users are managed over SQL by an administrator, for example:
#   CREATE DATABASE shop;
#   CREATE USER shop_app WITH PASSWORD 'change-me' DATABASE shop;
# and SHOW DATABASES, SHOW USERS, DROP USER, DROP DATABASE and ALTER USER.

root = "/var/lib/vorn-db-server"

[listen]
# The PostgreSQL protocol listener, for every PostgreSQL client and driver.
pg = ":5432"
# Line-protocol TCP ingest; empty means off.
ilp = ""
# The database that line-protocol lines are bound to.
ilp_db = ""
# Line-protocol connections served at once; one more is closed at once (and logged).
ilp_max_conns = 1024
# The admin console with its JSON API, event streams and web application; empty means off.
# Bind it to the loopback address or put TLS in front of it.
http = ""
# One extra cross-origin origin for a development server of the web application,
# for example "http://127.0.0.1:5173".
http_dev_origin = ""

# TLS for the PostgreSQL listener and, when the console runs, for the console; empty cert
# and key mean plaintext.
[tls]
cert = ""
key = ""
# true refuses plaintext PostgreSQL sessions; set cert and key first.
require = false

[engine]
# Group commit of the write-ahead log: writes wait at most this long to share one fsync;
# "0s" syncs every write on its own.
group_commit = "50ms"
# Time trigger of the merge from the write buffer into column files.
merge_every = "30s"
# Size trigger of the same merge, in bytes.
merge_bytes = 8388608
# Merge write budget in bytes per second; 0 is unlimited.
merge_throttle = 0

# Reporting of errors and warnings to an error-reporting service that speaks the Sentry
# protocol.
[brume]
# The service's DSN, a URL holding a key, a host, a port and a project, for example
# "https://0123456789abcdef@brume.example.com:9000/42"; empty means off.
dsn = ""
# "warn" sends WARN and ERROR only, "all" sends every log line.
level = "warn"
# true sends periodic node metrics.
metrics = false

)";

}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without a copy. The text starts directly with its first comment line and ends in a newline.
std::string_view SampleConfig() { return kSample; }

}  // namespace vorn::config
