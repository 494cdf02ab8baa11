// Aims code that runs outside programs at a network namespace of the test's
// own: every command runs under `ip netns exec NAME`. With a tool directory,
// commands see only the programs linked there (so a test can hide nft, or
// pick iptables-legacy over iptables-nft) and lookups answer from it alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/command.h"
#include "support/test_support.h"

namespace korb::testing {

class NetnsRunner : public CommandRunner {
 public:
  explicit NetnsRunner(std::string netns, std::string toolDir = "")
      : netns_(std::move(netns)), tools_(std::move(toolDir)) {}

  Result<CommandResult> run(const Command& cmd) override;
  std::optional<std::string> lookPath(const std::string& name) override;

 private:
  std::string netns_;
  std::string tools_;
  SystemCommandRunner real_;
};

// A directory of links to the host's programs under chosen names, for
// NetnsRunner: link("iptables", "/usr/sbin/xtables-legacy-multi").
class ToolDir {
 public:
  // Links sh, ip and grep, which the firewall scripts need.
  ToolDir();
  void link(const std::string& name, const std::string& target) const;
  // A shell script under name (a stand-in that may fail on purpose).
  void script(const std::string& name, const std::string& body) const;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// `nft`, `iptables` and friends as the kernel in a namespace sees them.
std::string runIn(const std::string& netns, const std::vector<std::string>& argv);

}  // namespace korb::testing
