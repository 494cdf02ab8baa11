// What the service asks of the machine it runs on: outside programs, the
// time, and where its fixed paths live. One immutable object carries all
// three (LevelDB's Env is the model), so a test builds its own machine and
// hands it down instead of swapping process-wide globals under running code.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/command.h"

namespace korb {

class Env {
 public:
  // A null runner or clock means the system's; an empty root means "/".
  Env(std::shared_ptr<CommandRunner> commands, std::shared_ptr<const Clock> clock, std::string root);

  CommandRunner& commands() const { return *commands_; }
  const Clock& clock() const { return *clock_; }
  // "/" on a router, a sandbox directory elsewhere; never ends in "/"
  // unless it is "/".
  const std::string& root() const { return root_; }

  // The place of a fixed path under the root ("/etc/x" -> "$ROOT/etc/x").
  std::string fixed(std::string_view absolute) const;
  // Files that describe the machine (/proc/meminfo, /sys/class/net, …):
  // read from under the root when the sandbox provides them, else from the
  // system itself, so a sandbox can pretend to be a given router.
  std::string system(std::string_view absolute) const;

  // Copies with one part replaced.
  Env withCommands(std::shared_ptr<CommandRunner> commands) const;
  Env withClock(std::shared_ptr<const Clock> clock) const;
  Env withRoot(std::string root) const;

  // The machine the process runs on: the root from TANDU_ROOT (else "/"),
  // the system's programs and clock.
  static std::shared_ptr<const Env> process();

 private:
  std::shared_ptr<CommandRunner> commands_;
  std::shared_ptr<const Clock> clock_;
  std::string root_;
};

using EnvPtr = std::shared_ptr<const Env>;

}  // namespace korb
