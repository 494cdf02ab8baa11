/*
 * Keeps a map from program names to script files in its own directory and swaps the script's path
 * into a command before the real runner starts it. Commands without a script pass through
 * unchanged and are not recorded. The map and the call list share mu_.
 */
#include "support/standin_runner.h"

#include <unistd.h>

#include <stdexcept>

#include "base/files.h"

namespace korb::testing {

void StandinRunner::script(const std::string& program, const std::string& body) {
  std::string path = dir_.file(program);
  if (!writeFile(path, "#!/bin/sh\n" + body + "\n", 0755)) throw std::runtime_error("cannot write " + path);
  std::lock_guard lk(mu_);
  scripts_[program] = path;
}

void StandinRunner::remove(const std::string& program) {
  std::lock_guard lk(mu_);
  if (auto it = scripts_.find(program); it != scripts_.end()) {
    ::unlink(it->second.c_str());
    scripts_.erase(it);
  }
}

Result<CommandResult> StandinRunner::run(const Command& cmd) {
  Command c = cmd;
  {
    std::lock_guard lk(mu_);
    if (!cmd.argv.empty()) {
      if (auto it = scripts_.find(baseName(cmd.argv[0])); it != scripts_.end()) {
        // Recorded before argv[0] is replaced, so calls() shows the command as the caller wrote
        // it.
        calls_.push_back(cmd.argv);
        c.argv[0] = it->second;
      }
    }
  }
  // Runs outside the lock, so a script that hangs does not block other threads' calls here.
  return real_.run(c);
}

std::optional<std::string> StandinRunner::lookPath(const std::string& name) {
  std::lock_guard lk(mu_);
  if (auto it = scripts_.find(name); it != scripts_.end()) return it->second;
  // The router's own tools exist only as stand-ins, whatever this machine has.
  for (const char* tool : {"opkg", "apk", "ubus", "uci"}) {
    if (name == tool) return std::nullopt;
  }
  return real_.lookPath(name);
}

std::vector<std::vector<std::string>> StandinRunner::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace korb::testing
