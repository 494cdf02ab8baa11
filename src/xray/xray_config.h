// The whole Xray configuration document, rebuilt from scratch for every start
// of the engine and written to the configured path.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/app/config.h"
#include "core/policy/policy_map.h"
#include "core/store/records.h"

namespace korb {

// The loopback port of Xray's statistics API, fixed in every document.
inline constexpr int32_t kXrayStatsPort = 10085;

// What one start hands the generator. The references must outlive the call.
struct XrayConfigInputs {
  const std::vector<ProxyNode>& nodes;     // enabled nodes and subscriptions' runtime nodes
  const Policy* globalPolicy;              // null when there is none
  const std::vector<DeviceGroup>& groups;  // in priority order
  const PolicyMap& policies;               // looked up with a group's policy_id
  const std::vector<NodeGroup>& nodeGroups;
  const std::optional<HttpProxy>& httpProxy;  // the LAN HTTP proxy, none when off
};

struct XrayDocument {
  nlohmann::json json;
  int usedNodes = 0;                   // nodes the document was built for
  std::vector<std::string> lostExits;  // exits that had to be replaced, as logged
};

// Builds the document; does not fail. Logs what it decides and changes
// nothing outside. The router's resolvers are read under env's root.
XrayDocument buildConfig(const Env& env, const Config& cfg, const XrayConfigInputs& in);

// Moves the DNS port off a taken one (in cfg, in memory), builds the
// document and writes it to cfg.xray.configPath (under env's root) with mode
// 0600: it holds the nodes' credentials. The exits the build had to replace
// go to lostExits when given.
Status GenerateConfig(const Env& env, Config& cfg, const XrayConfigInputs& in,
                      std::vector<std::string>* lostExits = nullptr);

}  // namespace korb
