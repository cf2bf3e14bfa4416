// The command line of vorn-db-server: four flags, each accepted with one or two leading
// dashes and as -name=value; the first argument that is not a flag ends the flags.
#pragma once

#include <string>
#include <vector>

namespace vorn::node {

struct Flags {
  std::string Config = "vorn-db.toml";
  bool SampleConfig = false;
  std::string SetupListen = "127.0.0.1:8086";
  std::string ResetAdmin;
};

// What parsing decided: run with the flags, print the usage and exit 0 (-h, -help), or print
// the error line and the usage and exit 2.
struct ParsedFlags {
  enum Outcome { Run, Help, Bad } What = Run;
  Flags Values;
  std::string Error;  // the line printed before the usage when What is Bad
};

ParsedFlags ParseFlags(const std::vector<std::string>& args);

// Every flag with its default and help text.
std::string Usage(const std::string& program);

}  // namespace vorn::node
