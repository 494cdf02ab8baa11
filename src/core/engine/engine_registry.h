// The engines the service can drive. Who they are (identifier, names, where
// the executable lies, which bin_path of the Config is theirs) is a constant
// table here; how to build an adapter and how to install the executable come
// from the subsystems and are plugged in by the composition root. The order
// is the order of preference when both are installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace korb {

struct Config;
class Kernel;
class SharedConfig;

// What a subsystem provides for one engine.
struct EngineOperations {
  // The engine's adapter, holding the settings.
  std::function<std::shared_ptr<Kernel>(SharedConfig*)> newKernel;
  // Makes the engine's executable present (the settings name where it may
  // already be).
  std::function<Status(const Config*)> install;
  // The ports the engine listens on under this Config, whether it runs or
  // not; entries of 0 or below stand for none.
  std::function<std::vector<int64_t>(const Config&)> reservedPorts;
};

struct EngineDescriptor {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> binPaths;  // fixed candidates, before rebasing under the root

  // The engine's bin_path in a Config; a null Config reads as empty and is
  // not written.
  std::function<std::string(const Config*)> getBinPath;
  std::function<void(Config*, const std::string&)> setBinPath;
  // Absent until plugged in.
  std::function<std::shared_ptr<Kernel>(SharedConfig*)> newKernel;
  std::function<Status(const Config*)> install;
  std::function<std::vector<int64_t>(const Config&)> reservedPorts;
};

// The built-in table, without operations.
std::span<const EngineDescriptor> builtinEngineDescriptors();

// Trims blanks, ignores letter case; null for an unregistered name.
const EngineDescriptor* lookupEngineDescriptor(std::string_view name);

// The identifier a name stands for; "xray" for anything unregistered.
std::string normalizeEngineID(std::string_view name);
// Display name of a name or identifier; "Xray" for anything unregistered.
std::string engineDisplayName(std::string_view name);

// Whether any non-empty fixed path exists (under the root) as a
// non-directory; the PATH is not searched.
bool anyPathExists(const Env& env, const std::vector<std::string>& paths);

// The built-in table with the operations the composition root plugged in,
// and the machine its file-system questions go to.
class EngineRegistry {
 public:
  explicit EngineRegistry(EnvPtr env);

  // Gives a built-in engine its operations; an unknown identifier is an
  // error of the caller's wiring.
  Status plug(std::string_view id, EngineOperations ops);

  const Env& env() const { return *env_; }
  std::span<const EngineDescriptor> descriptors() const { return table_; }
  // As lookupEngineDescriptor, with the plugged operations.
  const EngineDescriptor* lookup(std::string_view name) const;

  // Where the engine's executable may be, in order: the configured bin_path,
  // the fixed places, then the PATH hits for the identifier and each alias.
  // Empty for an unregistered engine. Paths are the system's own; fixed ones
  // are rebased under the root when the file system is asked.
  std::vector<std::string> candidateBinPaths(const Config* cfg, std::string_view engine) const;

  // The first candidate that exists (links followed) and is no directory;
  // empty when none is.
  std::string resolveInstalledBinary(const Config* cfg, std::string_view engine) const;

  // The first engine in registry order whose executable resolves; empty when
  // none does.
  std::string preferredInstalledEngine(const Config* cfg) const;

 private:
  EnvPtr env_;
  std::vector<EngineDescriptor> table_;
};

}  // namespace korb
