// The whole Xray configuration document, rebuilt from scratch for every start
// of the engine and written to the configured path.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/app/shared_config.h"
#include "core/engine/engine_document.h"
#include "core/policy/policy_map.h"
#include "core/store/records.h"

namespace korb {

// The loopback port of Xray's statistics API, fixed in every document.
inline constexpr int32_t kXrayStatsPort = 10085;

using XrayConfigInputs = EngineConfigInputs;

// Writes the document to sink as it is built; does not fail. Logs what it
// decides and changes nothing outside. The router's resolvers are read
// under env's root.
EngineDocument writeConfigDocument(const Env& env, const Config& cfg, const XrayConfigInputs& in,
                                   const DocumentSink& sink);
// The same document as one text.
EngineDocument buildConfig(const Env& env, const Config& cfg, const XrayConfigInputs& in);

// Moves the DNS port off a taken one (in the settings, in memory), builds
// the document from the settings as they are then and writes it to
// xray.configPath (under env's root) with mode 0600: it holds the nodes'
// credentials. The exits the build had to replace go to lostExits when
// given.
Status GenerateConfig(const Env& env, SharedConfig& settings, const XrayConfigInputs& in,
                      std::vector<std::string>* lostExits = nullptr);

}  // namespace korb
