// Engine choice and installation around the registry: the engine list of the
// status answers, keeping bin_path in line with what is installed, the
// start-up choice, installing on request, and building the active adapter.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korb {

struct Config;
class EngineRegistry;
class Kernel;
class SharedConfig;

struct EngineInfo {
  std::string engine;
  std::string name;
  bool installed = false;
  bool current = false;
  bool preferred = false;
  std::string binPath;  // the executable found, else the configured bin_path
  bool operator==(const EngineInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const EngineInfo& e);

// One row per registered engine, in registry order.
std::vector<EngineInfo> detectEngineInfos(const EngineRegistry& engines, const Config* cfg);
// The engine of the row marked preferred; empty when none is installed.
std::string preferredEngineOf(const std::vector<EngineInfo>& infos);

// The detail of an error whose engine has no executable; callers find it
// through any wrapping with err.find<EngineMissingError>().
struct EngineMissingError {
  std::string engine;
  std::string name;
  std::string text() const;  // "Mihomo 未安装，是否现在下载并安装？"
};
Error engineMissingError(std::string_view engine);

// Publishes each found executable that differs from the configured bin_path
// (memory only); true when anything changed.
bool syncInstalledEngineBinPaths(const EngineRegistry& engines, SharedConfig* cfg);

struct EngineSelection {
  bool changed = false;
  std::string engine;
  Status status;  // a failed save; the choice stays in memory all the same
};
// At start-up: keeps a pinned, installed engine; otherwise takes the preferred
// installed one (clearing the pin when that is another engine) and saves the
// Config to configPath when anything changed.
EngineSelection autoSelectPreferredEngine(const EngineRegistry& engines, SharedConfig* cfg,
                                          const std::string& configPath);

// Installs the named engine and makes sure its executable resolves afterwards.
Status installEngine(const EngineRegistry& engines, SharedConfig* cfg, std::string_view engine);

// The adapter of the settings' active engine (Xray without settings, and for
// an engine without an adapter factory); null when not even Xray has one.
std::shared_ptr<Kernel> NewKernel(const EngineRegistry& engines, SharedConfig* cfg);

}  // namespace korb
