// Records of the engine configuration scenarios, built the way the apply
// pipeline hands them to an engine adapter: nodes from share links, policies
// and their rules, device groups, node groups and the LAN HTTP proxy. Both
// engines' golden files are built from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/engine_document.h"
#include "core/store/records.h"

namespace korb::testing {

// The sandbox router's own addresses, which the refusals in the golden files
// name: never the machine's, whose addresses other tests add and remove
// while these run.
inline const std::vector<std::string> kScenarioOwnAddresses = {"192.0.2.2", "fd00::2"};

// One start of an engine: what the apply pipeline hands the adapter, and the
// lines the build must log.
struct EngineScenario {
  std::string name;
  std::vector<ProxyNode> nodes;
  std::optional<Policy> global;
  std::vector<DeviceGroup> groups;
  PolicyMap policies;
  std::vector<NodeGroup> nodeGroups;
  std::optional<HttpProxy> httpProxy;
  std::vector<std::string> expectedLogs;

  // Refers into the scenario.
  EngineConfigInputs inputs() const {
    return {.nodes = nodes,
            .globalPolicy = global ? &*global : nullptr,
            .groups = groups,
            .policies = policies,
            .nodeGroups = nodeGroups,
            .httpProxy = httpProxy,
            .ownAddresses = &kScenarioOwnAddresses};
  }
};

// A subscription's node that has passed its tests, as a refresh stores it.
inline SubNode usableSubNode(const std::string& name, const std::string& protocol, const std::string& link) {
  SubNode n;
  n.name = name;
  n.protocol = protocol;
  n.link = link;
  n.testOk = true;
  n.testResult = "ok";
  n.connectLatency = 50;
  n.latency = 50;
  return n;
}

namespace scenario_parts {

inline const char* kVMess =
    "vmess://"
    "eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOiI0NDMiLCJpZCI6IjI3ODQ4NzM5LTdlNjItNDEzOC05ZmQzLT"
    "A5"
    "OGE2Mzk2NGI2YiIsImFpZCI6IjAiLCJuZXQiOiJ3cyIsInBhdGgiOiIvdm0iLCJob3N0Ijoidm0uZXhhbXBsZS5jb20iLCJ0bHMiOiJ0bHMiLCJzbm"
    "ki"
    "OiJ2bS5leGFtcGxlLmNvbSJ9";
inline const char* kVLESS = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v1.example.com:443?encryption=none&type=tcp";
inline const char* kTrojan = "trojan://pw@tr.example.com:443?security=tls&sni=tr.example.com";
inline const char* kTrojanIP = "trojan://pw@203.0.113.5:443?security=tls&sni=tr.example.com";
inline const char* kSS = "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.example.com:8388#ss";
inline const char* kSOCKS = "socks5://user:pass@so.example.com:1080";
inline const char* kHTTP = "http://px.example.com:3128";
inline const char* kHy2 = "hy2://auth@hy2.example.com:443";
inline const char* kBroken = "vless://no-host-here";
// Links the readers take but the engine would refuse, and one only mihomo runs.
inline const char* kTUIC = "tuic://uuid:pw@tu.example.com:443";
inline const char* kPort65536 = "trojan://pw@big.example.com:65536?security=tls";
inline const char* kUnknownCipher = "ss://cmM0LW1kNTpzZWNyZXQ@ss2.example.com:8388#rc4";  // rc4-md5:secret
inline const char* kPortWithPath = "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss3.example.com:8388/?plugin=obfs-local";

inline ProxyNode node(int32_t id, const char* link, bool isDefault = false, int32_t chain = 0, bool enabled = true) {
  ProxyNode n;
  n.id = id;
  n.name = "node-" + std::to_string(id);
  n.link = link;
  n.outboundTag = "proxy-" + std::to_string(id);
  n.enabled = enabled;
  n.isDefault = isDefault;
  n.chainProxyId = chain;
  n.nodeType = "user";
  return n;
}

inline PolicyRule rule(std::string type, std::string value, std::string action, std::string dnsMode = "",
                       std::string network = "", std::string port = "") {
  PolicyRule r;
  r.ruleType = std::move(type);
  r.matchValue = std::move(value);
  r.action = std::move(action);
  r.dnsMode = std::move(dnsMode);
  r.network = std::move(network);
  r.port = std::move(port);
  return r;
}

inline Policy policy(int32_t id, std::string name, std::vector<PolicyRule> rules) {
  Policy p;
  p.id = id;
  p.name = std::move(name);
  for (size_t i = 0; i < rules.size(); ++i) {
    rules[i].id = static_cast<int32_t>(i + 1);
    rules[i].policyId = id;
  }
  p.rules = std::move(rules);
  return p;
}

// Domestic direct, the rest through the proxy.
inline Policy smartPolicy() {
  return policy(1, "智能分流",
                {rule("geosite", "private", "direct"), rule("geosite", "cn", "direct", "cn"),
                 rule("geoip", "private,cn", "direct"), rule("geosite", "google", "proxy", "foreign"),
                 rule("match", "", "proxy")});
}

// Everything public through the proxy.
inline Policy globalProxyPolicy() {
  return policy(2, "全局代理", {rule("geoip", "private", "direct"), rule("match", "", "proxy")});
}

inline DeviceGroup group(int32_t id, std::vector<std::string> ips, std::string exit, int32_t policyId = 0,
                         int32_t nodeGroupId = 0) {
  DeviceGroup g;
  g.id = id;
  g.name = "group-" + std::to_string(id);
  g.enabled = true;
  g.outboundTag = std::move(exit);
  g.policyId = policyId;
  g.nodeGroupId = nodeGroupId;
  for (auto& ip : ips) g.members.push_back({.ip = std::move(ip), .mac = "", .deviceName = ""});
  g.members.markSet();
  return g;
}

inline DeviceGroup withMembers(DeviceGroup g, std::vector<DeviceGroupMember> members) {
  g.members = std::move(members);
  return g;
}

inline DeviceGroup allDevices(int32_t id, std::string exit, int32_t policyId = 0, int32_t nodeGroupId = 0) {
  DeviceGroup g = group(id, {}, std::move(exit), policyId, nodeGroupId);
  g.name = "所有设备";
  g.allDevices = true;
  return g;
}

inline NodeGroup nodeGroup(int32_t id, std::string strategy, std::vector<int32_t> members, bool enabled = true) {
  NodeGroup g;
  g.id = id;
  g.name = "ng-" + std::to_string(id);
  g.strategy = std::move(strategy);
  g.nodeIds = std::move(members);
  g.enabled = enabled;
  return g;
}

inline HttpProxy lanProxy(std::string listen, int32_t port, std::string exit, int32_t nodeGroupId = 0) {
  HttpProxy p;
  p.enabled = true;
  p.listenAddr = std::move(listen);
  p.port = port;
  p.outboundTag = std::move(exit);
  p.nodeGroupId = nodeGroupId;
  return p;
}

}  // namespace scenario_parts

}  // namespace korb::testing
