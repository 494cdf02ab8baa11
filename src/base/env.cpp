/*
 * Bundles the command runner, the clock and the root directory, and maps absolute paths to their
 * place under that root.
 */
#include "base/env.h"

#include <sys/stat.h>

#include <cstdlib>

namespace korb {
namespace {

std::string normalRoot(std::string r) {
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r.empty() ? std::string("/") : r;
}

}  // namespace

Env::Env(std::shared_ptr<CommandRunner> commands, std::shared_ptr<const Clock> clock, std::string root)
    : commands_(commands ? std::move(commands) : std::make_shared<SystemCommandRunner>()),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      root_(normalRoot(std::move(root))) {}

std::string Env::fixed(std::string_view absolute) const {
  // Under root "/" the path is already right, and a prefix would give "//etc"; relative paths pass
  // unchanged.
  if (root_ == "/" || absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string out = root_;
  out += absolute;
  return out;
}

std::string Env::system(std::string_view absolute) const {
  std::string under = fixed(absolute);
  if (under == absolute) return under;
  struct stat st {};
  // lstat rather than stat: a link in the sandbox counts even when its target is missing.
  if (::lstat(under.c_str(), &st) == 0) return under;
  return std::string(absolute);
}

Env Env::withCommands(std::shared_ptr<CommandRunner> commands) const { return Env(std::move(commands), clock_, root_); }
Env Env::withClock(std::shared_ptr<const Clock> clock) const { return Env(commands_, std::move(clock), root_); }
Env Env::withRoot(std::string root) const { return Env(commands_, clock_, std::move(root)); }

std::shared_ptr<const Env> Env::process() {
  // Built on the first call and shared from then on, so later changes to TANDU_ROOT have no
  // effect.
  static const std::shared_ptr<const Env> env = [] {
    const char* r = std::getenv("TANDU_ROOT");
    return std::make_shared<const Env>(nullptr, nullptr, r ? r : "");
  }();
  return env;
}

}  // namespace korb
