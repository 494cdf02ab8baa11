#include "support/scripted_runner.h"

#include "base/files.h"

namespace korb::testing {

void ScriptedRunner::on(const std::string& program, Script script) {
  std::lock_guard lk(mu_);
  scripts_[program] = std::move(script);
}

void ScriptedRunner::on(const std::string& program, int exitCode, std::string out, std::string err) {
  on(program, [=](const Command&) {
    CommandResult r;
    r.exitCode = exitCode;
    r.out = out;
    r.err = err;
    return r;
  });
}

Result<CommandResult> ScriptedRunner::run(const Command& cmd) {
  Script script;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(cmd.argv);
    if (!cmd.argv.empty()) {
      auto it = scripts_.find(cmd.argv[0]);
      if (it == scripts_.end()) it = scripts_.find(baseName(cmd.argv[0]));
      if (it != scripts_.end()) script = it->second;
    }
  }
  if (script) return script(cmd);
  // A tool that changes the firewall or routing would change the machine's
  // own: a test that forgot to script it fails instead.
  static const char* const kMachineChanging[] = {
      "ip", "nft", "iptables", "ip6tables", "iptables-restore", "ip6tables-restore", "modprobe"};
  if (!cmd.argv.empty()) {
    const std::string name = baseName(cmd.argv[0]);
    for (const char* tool : kMachineChanging) {
      if (name == tool) return fail(Error("test runner: " + name + " is not scripted and would change the machine"));
    }
  }
  return real_.run(cmd);
}

std::optional<std::string> ScriptedRunner::lookPath(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    if (scripts_.count(name)) return "/usr/bin/" + name;
  }
  return real_.lookPath(name);
}

std::vector<std::vector<std::string>> ScriptedRunner::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace korb::testing
