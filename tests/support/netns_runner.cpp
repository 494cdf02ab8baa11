/*
 * Rewrites each command to run in a network namespace and passes it to the real runner; a tool
 * directory, when given, limits both lookups and the command's PATH. ToolDir fills such a
 * directory and reports a failed link or write as a test failure without stopping.
 */
#include "support/netns_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"

namespace korb::testing {

Result<CommandResult> NetnsRunner::run(const Command& cmd) {
  // The copy keeps the other settings, such as the timeout. With tools "/t", "nft list" becomes
  // "ip netns exec NAME env PATH=/t nft list".
  Command c = cmd;
  c.argv = {"ip", "netns", "exec", netns_};
  if (!tools_.empty()) {
    c.argv.insert(c.argv.end(), {"env", "PATH=" + tools_});
  }
  c.argv.insert(c.argv.end(), cmd.argv.begin(), cmd.argv.end());
  return real_.run(c);
}

std::optional<std::string> NetnsRunner::lookPath(const std::string& name) {
  if (tools_.empty()) return real_.lookPath(name);
  std::string p = tools_ + "/" + name;
  if (::access(p.c_str(), X_OK) == 0) return p;
  return std::nullopt;
}

ToolDir::ToolDir() {
  for (const char* t : {"sh", "ip", "grep"}) {
    SystemCommandRunner real;
    if (auto p = real.lookPath(t)) link(t, *p);
  }
}

void ToolDir::link(const std::string& name, const std::string& target) const {
  // symlink refuses a name that exists, so the old entry goes first.
  std::string p = dir_.file(name);
  ::unlink(p.c_str());
  if (::symlink(target.c_str(), p.c_str()) != 0) ADD_FAILURE() << "cannot link " << p;
}

void ToolDir::script(const std::string& name, const std::string& body) const {
  // The name may be a link to a host program, which a write following links would change.
  std::string p = dir_.file(name);
  ::unlink(p.c_str());
  if (!writeFile(p, "#!/bin/sh\n" + body, 0755)) ADD_FAILURE() << "cannot write " << p;
}

std::string runIn(const std::string& netns, const std::vector<std::string>& argv) {
  NetnsRunner r(netns);
  Command c;
  c.argv = argv;
  // A script's interpreter starts slowly on a loaded machine.
  c.timeout = std::chrono::seconds(60);
  auto res = r.run(c);
  if (!res) return "error: " + res.error().message();
  return res->combined();
}

}  // namespace korb::testing
