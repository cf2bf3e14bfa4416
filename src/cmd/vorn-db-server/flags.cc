// Flag parsing in the usual single-dash form: "-name value", "-name=value", "--name",
// boolean flags set by their name alone or given "=true"/"=false".
#include "cmd/vorn-db-server/flags.h"

#include <fmt/format.h>

#include <string_view>

#include "base/base.h"

namespace vorn::node {
namespace {

// IsBool decides whether a flag may take the next argument as its value, and an empty Default
// keeps the usage text from showing one.
struct FlagDef {
  std::string_view Name;
  bool IsBool;
  std::string_view Default;
  std::string_view Help;
};

// Both ParseFlags and Usage read this table. The defaults here are only printed; the values in
// effect are the initialisers in Flags, so the two must be changed together.
constexpr FlagDef kFlags[] = {
    {"config", false, "vorn-db.toml", "path to the node config file"},
    {"reset-admin", false, "",
     "create or reset an admin's password offline (stop the server first; reads the new "
     "password from stdin) and exit"},
    {"sample-config", true, "", "print an annotated sample config and exit"},
    {"setup-listen", false, "127.0.0.1:8086",
     "first-run wizard listen (used only when no config exists)"},
};

// Leaves out untouched when the text is not a known spelling.
bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

// Stops at the first error or help flag. A flag given twice keeps its last value.
ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags p;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view name = a.substr(dashes);
    // After two dashes are removed, "---config" still begins with one and is refused; so is "-=x",
    // which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.What = ParsedFlags::Bad;
      p.Error = fmt::format("bad flag syntax: {}", a);
      return p;
    }
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "-config=a=b" gives the value "a=b", and "-config=" gives an
    // empty value that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      p.What = ParsedFlags::Help;
      return p;
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (f.Name == name) def = &f;
    }
    if (def == nullptr) {
      p.What = ParsedFlags::Bad;
      p.Error = fmt::format("flag provided but not defined: -{}", name);
      return p;
    }
    if (def->IsBool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        p.What = ParsedFlags::Bad;
        p.Error = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
        return p;
      }
      // The only boolean flag is sample-config; a second one would need a branch by name here.
      p.Values.SampleConfig = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        p.What = ParsedFlags::Bad;
        p.Error = fmt::format("flag needs an argument: -{}", name);
        return p;
      }
      // The next argument is taken whatever it looks like, so "-config -h" sets the path to "-h".
      // Advancing i keeps it from being parsed as a flag.
      value = args[++i];
    }
    if (name == "config") {
      p.Values.Config = std::string(value);
    } else if (name == "reset-admin") {
      p.Values.ResetAdmin = std::string(value);
    } else {
      // Every remaining string flag lands here, so a new one needs its own branch.
      p.Values.SetupListen = std::string(value);
    }
  }
  return p;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& f : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}", f.Name, f.IsBool ? "" : " string", f.Help);
    if (!f.Default.empty()) out += fmt::format(" (default \"{}\")", f.Default);
    out += "\n";
  }
  return out;
}

}  // namespace vorn::node
