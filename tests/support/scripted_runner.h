// A CommandRunner for programs a development machine does not have (the
// router's fw_printenv, ubus, uci, opkg, apk): scripted answers for the named
// programs, every other program runs for real, except the firewall, routing
// and shell tools, which fail unless scripted. Records what it was asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/command.h"

namespace korb::testing {

class ScriptedRunner : public CommandRunner {
 public:
  using Script = std::function<CommandResult(const Command&)>;

  // Answers every run of `program` (argv[0] or its base name).
  void on(const std::string& program, Script script);
  // Shorthand: fixed exit code and output.
  void on(const std::string& program, int exitCode, std::string out, std::string err = "");

  Result<CommandResult> run(const Command& cmd) override;
  std::optional<std::string> lookPath(const std::string& name) override;

  std::vector<std::vector<std::string>> calls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<std::vector<std::string>> calls_;
  SystemCommandRunner real_;
};

}  // namespace korb::testing
