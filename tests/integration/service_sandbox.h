// A sandbox root for runs of the real service binary, in a network
// namespace of its own so its firewall set-up and clean-up never reach the
// machine's rules.
#pragma once

#include <sys/wait.h>

#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/strf.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

struct ServiceSandbox {
  NetNamespace ns;
  TempDir root;
  TempDir out;
  int port = freePortPair();

  ServiceSandbox() { writeConfig(strf(R"({"api_port": %d})", port)); }
  void writeConfig(const std::string& text) const {
    (void)makeDirs(root.path() + "/etc/tandu-proxy");
    (void)writeFile(root.path() + "/etc/tandu-proxy/config.json", text, 0600);
  }
  std::map<std::string, std::string> env() const {
    return {{"TANDU_ROOT", root.path()}, {"TANDU_PUBLIC_IP_SERVICES", ""}};
  }
  std::string dataPath() const { return root.path() + "/etc/tandu-proxy/data.json"; }
  std::string log() const { return readFile(root.path() + "/var/log/tandu-proxy.log").value_or(""); }
};

// The exit code, minus the signal number for a killed process, -1000 when
// it did not end.
inline int exitCode(std::optional<int> status) {
  if (!status) return -1000;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

}  // namespace korb::testing
