// The whole mihomo configuration document, rebuilt from the stored data for
// every start of the engine: fixed settings, ports and listeners, geodata,
// the traffic sniffer, the DNS section, the proxies (chain hops first), the
// proxy groups and the rules.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/app/config.h"
#include "core/engine/engine_document.h"
#include "core/policy/exit_names.h"
#include "core/policy/policy_map.h"
#include "core/store/records.h"
#include "mihomo/proxy_groups.h"

namespace korb::mihomo {

// Where the engine fetches a geodata file its asset directory lacks: the
// release the router's geodata comes from.
inline constexpr const char* kGeoIPURL = "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/geoip.dat";
inline constexpr const char* kGeoSiteURL =
    "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/geosite.dat";
inline constexpr const char* kMMDBURL =
    "https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/country.mmdb";

using MihomoInputs = EngineConfigInputs;

// The direct entry, marked for the firewall, that the LAN HTTP proxy's
// listener uses for a direct exit when other hosts reach it; a number is
// added when a node already carries the name.
inline constexpr const char* kLanDirectName = "lan-direct";

// The "proxies" list of the nodes in use as a value (proxy_list.h), for a
// look at a small list; names records what the list defines.
nlohmann::json buildProxyList(const std::vector<ProxyNode>& used, ProxyNames& names);

// The "listeners" list: the internal mixed listener on loopback, and the
// LAN HTTP proxy's listener when it is on.
nlohmann::json buildListeners(const Config& cfg, const std::optional<HttpProxy>& httpProxy,
                              const std::string& lanTarget);

// Writes the document to sink as it is built; does not fail. Logs what it
// decides and changes nothing outside. The router's resolvers are read
// under env's root.
EngineDocument writeConfigDocument(const Env& env, const Config& cfg, const MihomoInputs& in, const DocumentSink& sink);
// The same document as one text.
EngineDocument buildConfig(const Env& env, const Config& cfg, const MihomoInputs& in);

}  // namespace korb::mihomo
