// Load: the configuration file decoded into Config. Keys match their field exactly or else
// without regard to case; a value of the wrong TOML type fails; the first key (in file
// order) that no field takes is refused; then the cross-key rules of the listeners and TLS.
#include <toml++/toml.h>

#include <algorithm>
#include <variant>

#include "base/base.h"
#include "config/config.h"
#include "fsutil/fsutil.h"

namespace vorn::config {

namespace {

// Each line-protocol connection holds a thread of its own.
constexpr int64_t kMaxILPConns = 65536;

using Target = std::variant<std::string*, bool*, int64_t*, Duration*>;

// One key a table may hold and the place its value goes. The key is spelled in lower case, and the
// target points straight into the Config being filled, so that Config must stay where it is until
// decoding ends.
struct Field {
  std::string_view key;
  Target target;
};

// A table of the file with the keys it takes. There is no way to describe a table inside a
// section, so one such as [engine.deep] ends up as the unknown key "engine.deep".
struct Section {
  std::string_view name;
  std::vector<Field> fields;
};

// The article is part of each name, because the names are placed directly into "expected ...,
// found ...".
const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Carries the path that the messages quote. The values themselves are written through the Target
// pointers, which is why its methods can be const.
struct Decoder {
  std::string path;

  // Puts the position ahead of the key, as in "config: PATH:2:1: tls.require: expected a boolean,
  // found a string".
  Error fail(const toml::source_region& at, std::string_view key, std::string_view what) const {
    return Errorf("config: {}:{}:{}: {}: {}", path, at.begin.line, at.begin.column, key, what);
  }

  // The pointer type held by target selects the one TOML type accepted; numbers are not converted,
  // so 1.5 for an int64 field fails. The position passed in is that of the key, not of the value.
  // On a type mismatch the field keeps what it had.
  Error decode(const toml::node& v, const toml::source_region& at, std::string_view key,
               const Target& target) const {
    auto wrongType = [&](const char* want) {
      return fail(at, key, fmt::format("expected {}, found {}", want, typeName(v.type())));
    };
    if (auto* s = std::get_if<std::string*>(&target)) {
      if (!v.is_string()) return wrongType("a string");
      **s = v.as_string()->get();
    } else if (auto* b = std::get_if<bool*>(&target)) {
      if (!v.is_boolean()) return wrongType("a boolean");
      **b = v.as_boolean()->get();
    } else if (auto* i = std::get_if<int64_t*>(&target)) {
      if (!v.is_integer()) return wrongType("an integer");
      **i = v.as_integer()->get();
    } else if (auto* d = std::get_if<Duration*>(&target)) {
      std::string text;
      if (v.is_string()) {
        text = v.as_string()->get();
      } else if (v.is_integer()) {
        // A bare integer goes through the same text parser as a string. That lets 0 pass without a
        // unit, while 50 fails with the same "missing unit" message as "50".
        text = std::to_string(v.as_integer()->get());
      } else {
        return wrongType("a duration text");
      }
      if (Error err = (*d)->UnmarshalText(text); !err.ok()) return fail(at, key, err.message());
    }
    return Error();
  }
};

// Orders by line first; the column only decides between two keys on one line.
bool before(const toml::source_position& x, const toml::source_position& y) {
  return x.line != y.line ? x.line < y.line : x.column < y.column;
}

// A key no field took, with where it stands.
struct Unknown {
  toml::source_position at;
  std::string name;
};

// The key/value pairs of a table in the order they stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(&k, &v);
  // A toml++ table iterates by key name, not by position, so the pairs have to be sorted by where
  // their keys begin. Without this, which error is reported first would depend on the alphabet.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  return out;
}

// Decodes the pairs of t into fields; keys no field takes are appended to unknown (with the
// prefix for their dotted name). An exact match wins over one without regard to case.
Error decodeFields(const Decoder& dec, const toml::table& t, std::string_view prefix,
                   const std::vector<Field>& fields, std::vector<Unknown>& unknown) {
  // exact[f] records that field f was already set by a key of exactly its spelling.
  std::vector<bool> exact(fields.size(), false);
  for (auto [k, v] : inFileOrder(t)) {
    std::string_view name = k->str();
    size_t match = fields.size();
    bool isExact = false;
    for (size_t f = 0; f < fields.size(); f++) {
      if (fields[f].key == name) {
        match = f;
        isExact = true;
        break;
      }
      // A match without regard to case is only provisional: the loop goes on, since a later field
      // may still match exactly. The first such match is kept.
      if (match == fields.size() && EqualFold(fields[f].key, name)) match = f;
    }
    std::string dotted = prefix.empty() ? std::string(name) : fmt::format("{}.{}", prefix, name);
    if (match == fields.size()) {
      // Collected instead of returned, so that a wrong type further down the file is still
      // reported ahead of the unknown key.
      unknown.push_back({k->source().begin, std::move(dotted)});
      continue;
    }
    // With pg = ":2" followed by PG = ":1", the second is passed over without even a type check.
    // In the opposite order PG sets ":1" first and pg then overwrites it with ":2".
    if (exact[match] && !isExact) continue;  // the exactly named key already set this field
    RETURN_IF_ERROR(dec.decode(*v, k->source(), dotted, fields[match].target));
    exact[match] = exact[match] || isExact;
  }
  return Error();
}

// toml::parse reports bad input by throwing; the exceptions are turned into Result errors here.
// The parse_error handler has to come first, because it is itself a std::exception and only it
// knows the position.
Result<toml::table> parseTOML(std::string_view text, const std::string& path) {
  try {
    return toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Errorf("config: {}:{}:{}: {}", path, at.line, at.column, e.description());
  } catch (const std::exception& e) {
    return Errorf("config: {}: {}", path, e.what());
  }
}

}  // namespace

// A missing file gets a message of its own that names the way to create one; other read failures
// keep their text behind the "config: " prefix.
Result<Config> Load(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  if (!text.has_value()) {
    if (fsutil::IsNotExist(text.error())) {
      return Errorf("config: {} not found (generate one with -sample-config)", path);
    }
    return Wrapf(text.error(), "config: {}", text.error().message());
  }
  return Parse(*text, path);
}

// The checks run in a fixed order and the first failure wins: syntax, then types in file order,
// then unknown keys, then the rules between keys. A partly filled Config is never returned.
Result<Config> Parse(std::string_view text, const std::string& path) {
  ASSIGN_OR_RETURN(toml::table doc, parseTOML(text, path));

  // Starts out with the defaults, which is how a key left out of the file keeps its own. The
  // tables below hold pointers into c, so it must not be moved or replaced before the loop over
  // the document is done.
  Config c;
  std::vector<Field> top = {{"root", &c.Root}};
  std::vector<Section> sections = {
      {"listen",
       {{"pg", &c.Listen.PG},
        {"ilp", &c.Listen.ILP},
        {"ilp_db", &c.Listen.ILPDB},
        {"ilp_max_conns", &c.Listen.ILPMaxConns},
        {"http", &c.Listen.HTTP},
        {"http_dev_origin", &c.Listen.HTTPDevOrigin}}},
      {"tls", {{"cert", &c.TLS.Cert}, {"key", &c.TLS.Key}, {"require", &c.TLS.Require}}},
      {"engine",
       {{"group_commit", &c.Engine.GroupCommit},
        {"merge_every", &c.Engine.MergeEvery},
        {"merge_bytes", &c.Engine.MergeBytes},
        {"merge_throttle", &c.Engine.MergeThrottle},
        {"mem_budget", &c.Engine.MemBudget},
        {"query_mem_budget", &c.Engine.QueryMemBudget},
        {"unique_index_budget", &c.Engine.UniqueIndexBudget},
        {"unique_idle", &c.Engine.UniqueIdle},
        {"unique_flush_bytes", &c.Engine.UniqueFlushBytes},
        {"unique_max_runs", &c.Engine.UniqueMaxRuns},
        {"read_source_budget", &c.Engine.ReadSourceBudget},
        {"read_node_budget", &c.Engine.ReadNodeBudget},
        {"block_cache", &c.Engine.BlockCache},
        {"statement_timeout", &c.Engine.StatementTimeout},
        {"slow_statement", &c.Engine.SlowStatement}}},
      {"brume", {{"dsn", &c.Brume.DSN}, {"level", &c.Brume.Level}, {"metrics", &c.Brume.Metrics}}},
  };

  Decoder dec{path};
  std::vector<Unknown> unknown;
  // Top-level keys: the scalar fields and the sections, each matched like any key.
  for (auto [k, v] : inFileOrder(doc)) {
    std::string_view name = k->str();
    size_t match = sections.size();
    for (size_t s = 0; s < sections.size(); s++) {
      if (sections[s].name == name) {
        match = s;
        break;
      }
      if (match == sections.size() && EqualFold(sections[s].name, name)) match = s;
    }
    // Section names are tried before the scalar keys, so a scalar with the name of a section is
    // reported as a wrong type, not as unknown.
    if (match == sections.size()) {
      // Not a section: a top-level scalar field, or unknown.
      bool taken = false;
      for (const Field& f : top) {
        if (f.key == name || EqualFold(f.key, name)) {
          RETURN_IF_ERROR(dec.decode(*v, k->source(), name, f.target));
          taken = true;
          break;
        }
      }
      if (!taken) unknown.push_back({k->source().begin, std::string(name)});
      continue;
    }
    // as_table gives null for anything but a table. [[listen]] is an array of tables and is
    // refused here too.
    const toml::table* t = v->as_table();
    if (t == nullptr) {
      return dec.fail(k->source(), name, fmt::format("expected a table, found {}", typeName(v->type())));
    }
    RETURN_IF_ERROR(decodeFields(dec, *t, name, sections[match].fields, unknown));
  }

  if (!unknown.empty()) {
    // Each table was walked in order, but a section's keys are gathered in one go. With [engine],
    // then [listen] holding bogus, then [engine.deep], the list has engine.deep ahead of
    // listen.bogus although bogus stands earlier in the file.
    std::stable_sort(unknown.begin(), unknown.end(), [](const Unknown& a, const Unknown& b) {
      return before(a.at, b.at);
    });
    const std::string& first = unknown.front().name;
    // admin.user = "x" at the top level makes a table named admin, so it arrives here as "admin".
    // A name that merely starts the same way, such as "administrator", gets the ordinary message.
    if (first == "admin" || first.rfind("admin.", 0) == 0) {
      return Errorf(
          "config: the [admin] section is gone — admins live in the user store now; remove it (your "
          "admin already exists there) and reset a forgotten password with -reset-admin <user>");
    }
    return Errorf("config: unknown key {}", Quote(first));
  }
  // Only this direction is an error: ilp_db without ilp is accepted.
  if (!c.Listen.ILP.empty() && c.Listen.ILPDB.empty()) {
    return Errorf("config: listen.ilp requires listen.ilp_db (an ILP line is bound to one database)");
  }
  // Both bounds are allowed values. The range is checked even when the ilp listener is off.
  if (c.Listen.ILPMaxConns < 1 || c.Listen.ILPMaxConns > kMaxILPConns) {
    return Errorf("config: listen.ilp_max_conns must be between 1 and {}, not {}", kMaxILPConns,
                  c.Listen.ILPMaxConns);
  }
  // The first comparison is true when just one of the two is given; the second part catches
  // require with neither.
  if (c.TLS.Cert.empty() != c.TLS.Key.empty() || (c.TLS.Require && c.TLS.Cert.empty())) {
    return Errorf(
        "config: TLS requires both tls.cert and tls.key; tls.require cannot be enabled without them");
  }
  return c;
}

}  // namespace vorn::config
