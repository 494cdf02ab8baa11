// The command line, read the way the service has always read it: one or two
// dashes, "-config=v" or "-config v", "-version" or "-version=true"; parsing
// stops at the first argument that is not a flag.
#pragma once

#include <string>
#include <vector>

namespace korb {

struct CommandLine {
  std::string configPath;  // empty: the default, under the fixed-path root
  bool version = false;
};

struct ParseOutcome {
  enum Kind { Run, Help, Bad } kind = Run;
  CommandLine line;
  std::string message;  // complaint and usage for Help and Bad (standard error)
};

ParseOutcome parseCommandLine(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

}  // namespace korb
