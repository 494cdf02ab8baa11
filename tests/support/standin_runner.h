// OpenWrt tools (opkg, apk, …) as stand-in scripts in a directory of the
// test's own: a program with a script there runs it as a real process, so
// time-outs, kills and output are real. opkg, apk, ubus and uci exist only
// as stand-ins, whatever this machine has; every other program runs from the
// system's PATH.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/command.h"
#include "support/test_support.h"

namespace korb::testing {

class StandinRunner : public CommandRunner {
 public:
  // Writes an executable script for program ("#!/bin/sh" is prepended).
  void script(const std::string& program, const std::string& body);
  void remove(const std::string& program);

  Result<CommandResult> run(const Command& cmd) override;
  std::optional<std::string> lookPath(const std::string& name) override;
  // The argument vectors of the stand-ins' runs, in order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  TempDir dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> scripts_;
  std::vector<std::vector<std::string>> calls_;
  SystemCommandRunner real_;
};

}  // namespace korb::testing
