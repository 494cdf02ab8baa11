// The engines the service can drive, as one constant table. The order is the
// order of preference when both are installed.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korb {

struct Config;
class Kernel;

struct EngineDescriptor {
  std::string ID;
  std::string Name;
  std::vector<std::string> Aliases;
  std::vector<std::string> BinPaths;  // fixed candidates, before rebasing under the root

  // The engine's bin_path in the Config (in memory); a null Config reads as
  // empty and is not written.
  std::function<std::string(const Config*)> GetBinPath;
  std::function<void(Config*, const std::string&)> SetBinPath;
  // The engine's adapter, holding the Config.
  std::function<std::shared_ptr<Kernel>(Config*)> NewKernel;
  // Makes the engine's executable present.
  std::function<Status(Config*)> Install;
};

std::span<const EngineDescriptor> engineDescriptors();

// Trims blanks, ignores letter case; null for an unregistered name.
const EngineDescriptor* lookupEngineDescriptor(std::string_view name);

// The identifier a name stands for; "xray" for anything unregistered.
std::string normalizeEngineID(std::string_view name);
// Display name of a name or identifier; "Xray" for anything unregistered.
std::string engineDisplayName(std::string_view name);

// Where the engine's executable may be, in order: the configured bin_path,
// the fixed places, then the PATH hits for the identifier and each alias.
// Empty for an unregistered engine. Paths are the system's own; fixed ones
// are rebased under the root when the file system is asked.
std::vector<std::string> engineCandidateBinPaths(const Config* cfg, std::string_view engine);

// The first candidate that exists (links followed) and is no directory;
// empty when none is.
std::string resolveInstalledEngineBinary(const Config* cfg, std::string_view engine);

// Whether any non-empty fixed path exists as a non-directory.
bool anyPathExists(const std::vector<std::string>& paths);

// The first engine in registry order whose executable resolves; empty when
// none does.
std::string preferredInstalledEngine(const Config* cfg);

}  // namespace korb
