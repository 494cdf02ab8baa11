// Inputs of the mihomo configuration golden files: each scenario is one
// start of the engine, built from records the way the apply pipeline hands
// them over (enabled nodes and groups, the policy map). The files live in
// tests/fixtures/mihomo/<name>.yaml.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/policy/builtin_policies.h"
#include "core/policy/policy_map.h"
#include "core/store/records.h"
#include "support/scenario_records.h"

namespace korb::testing {

struct MihomoScenario : EngineScenario {
  std::string cnDnsEcs;
};

inline Policy builtIn(int32_t id) { return *BuiltInPolicy(id); }

inline std::vector<MihomoScenario> mihomoScenarios() {
  using namespace scenario_parts;
  std::vector<MihomoScenario> out;

  {  // Nothing to proxy through, and nothing meant for a proxy.
    MihomoScenario s;
    s.name = "no_node";
    s.global = builtIn(4);
    s.expectedLogs = {"[Mihomo] 没有可用的代理节点，需要代理的流量将被拒绝",
                      "[Mihomo] 配置已生成: /etc/tandu-proxy/mihomo.yaml (使用 0/0 节点, 0设备组)"};
    out.push_back(std::move(s));
  }

  {  // Everything meant for the proxy and no node: refused, names included.
    MihomoScenario s;
    s.name = "unmatched_no_node";
    s.global = builtIn(2);
    HttpProxy off = lanProxy("", 8080, "auto");
    off.enabled = false;
    s.httpProxy = off;
    s.expectedLogs = {"[Mihomo] 没有可用的代理节点，需要代理的流量将被拒绝"};
    out.push_back(std::move(s));
  }

  {  // The default node through an enabled hop; a group's exit whose hop is
     // disabled reaches its server directly.
    MihomoScenario s;
    s.name = "chain";
    s.nodes = {node(1, kVMess, true, 2), node(2, kTrojan), node(3, kSS, false, 4), node(4, kVLESS, false, 0, false)};
    s.global = builtIn(1);
    s.groups = {group(1, {"192.168.1.20"}, "proxy-3", 3)};
    s.policies = {{1, builtIn(1)}, {3, builtIn(3)}};
    s.expectedLogs = {"[Mihomo] 配置已生成: /etc/tandu-proxy/mihomo.yaml (使用 4/4 节点, 1设备组)"};
    out.push_back(std::move(s));
  }

  {  // The LAN HTTP proxy on the mixed port, every address.
    MihomoScenario s;
    s.name = "lan_mixed_port";
    s.nodes = {node(1, kVLESS, true)};
    s.global = builtIn(1);
    s.httpProxy = lanProxy("", 10810, "auto");
    out.push_back(std::move(s));
  }

  {  // The LAN HTTP proxy on the mixed port of one LAN address: loopback
     // keeps its own listener there.
    MihomoScenario s;
    s.name = "lan_mixed_port_address";
    s.nodes = {node(1, kVLESS, true), node(2, kHy2)};
    s.global = builtIn(1);
    s.httpProxy = lanProxy(" 192.168.1.1 ", 10810, "proxy-2");
    out.push_back(std::move(s));
  }

  {  // The LAN HTTP proxy on its own port, through a node group.
    MihomoScenario s;
    s.name = "lan_http_8080";
    s.nodes = {node(1, kVLESS, true), node(2, kTrojan), node(3, kSOCKS)};
    s.global = builtIn(3);
    s.nodeGroups = {nodeGroup(5, "roundRobin", {2, 3})};
    s.httpProxy = lanProxy(" 192.168.1.1 ", 8080, "", 5);
    out.push_back(std::move(s));
  }

  {  // Node groups with two, one and no usable member, a disabled one, and a
     // strategy that only differs in case.
    MihomoScenario s;
    s.name = "node_groups";
    s.nodes = {node(1, kVMess, true), node(2, kVLESS), node(3, kTrojan), node(5, kSS)};
    s.global = builtIn(1);
    s.nodeGroups = {nodeGroup(7, "roundRobin", {1, 2}), nodeGroup(8, "fallback", {3}),
                    nodeGroup(9, "leastLoad", {4, 99}), nodeGroup(10, "random", {1, 2}, false),
                    nodeGroup(11, "LeastLoad", {2, 5, 2})};
    s.groups = {group(1, {"192.168.1.21"}, "", 0, 7), group(2, {"192.168.1.22"}, "", 0, 8),
                group(3, {"192.168.1.23"}, "", 0, 9), allDevices(4, "", 0, 11)};
    s.expectedLogs = {"[Mihomo] 设备组 group-3 的出口 group-9 不可用（节点组没有可用节点），改用 proxy-1"};
    out.push_back(std::move(s));
  }

  {  // One link no reader takes: nothing names its node, and the node that
     // needs it as a hop stays out of the file.
    MihomoScenario s;
    s.name = "unparsable_link";
    s.nodes = {node(1, kVMess, true), node(2, kBroken), node(3, kTrojan, false, 2), node(4, kSS)};
    s.global = builtIn(1);
    s.nodeGroups = {nodeGroup(6, "roundRobin", {2, 4}), nodeGroup(7, "fallback", {2})};
    s.groups = {group(1, {"192.168.1.31"}, "proxy-2"), group(2, {"192.168.1.32"}, "", 0, 7),
                group(3, {"192.168.1.33"}, "", 0, 6), allDevices(4, "proxy-3")};
    s.httpProxy = lanProxy("", 8080, "proxy-2");
    s.expectedLogs = {
        "[Mihomo] 节点 node-3 (proxy-3) 无法使用: 前置节点 proxy-2 不可用",
        "[Mihomo] 设备组 group-1 的出口 proxy-2 不可用（链接无法解析），改用 proxy-1",
        "[Mihomo] 设备组 group-2 的出口 group-7 不可用（节点组没有可用节点），改用 proxy-1",
        "[Mihomo] 设备组 所有设备 的出口 proxy-3 不可用（前置节点 proxy-2 不可用），改用 proxy-1",
        "[Mihomo] 内网 HTTP 代理的出口 proxy-2 不可用（链接无法解析），改用 proxy-1",
        "出口不可用: 设备组 group-1 的出口 proxy-2 不可用（链接无法解析），改用 proxy-1；",
    };
    out.push_back(std::move(s));
  }

  {  // Member groups with built-in and custom policies before an all-devices
     // group on a node group; values that cannot stand in a rule stay out.
    MihomoScenario s;
    s.name = "all_devices_groups";
    s.nodes = {node(1, kVMess, true), node(2, kTrojan), node(3, kVLESS), node(4, kTrojanIP)};
    s.global = builtIn(1);
    Policy custom = policy(-7, "Kids (自定义)",
                           {rule("domain", "a.test, *.b.test ,full:c.test, bad domain.test", "direct", "cn"),
                            rule("ip", "203.0.113.0/24,300.1.1.1", "block"),
                            rule("domain", "keyword:video", "proxy", "foreign", "TCP", "80,443,0,70000"),
                            rule("process", "curl", "direct", "", "udp,tcp"),
                            rule("geoip", "8.8.8.8,jp", "proxy", "", "sctp"), rule("match", "", "direct")});
    s.groups = {
        withMembers(group(1, {}, "proxy-2", 3), {{"192.168.1.10", "", ""}, {"", "aa:bb:cc:dd:ee:01", ""}}),
        withMembers(group(2, {}, "proxy-3", -7), {{" 10.0.0.5 ", "", ""},
                                                  {"fd00::5", "", ""},
                                                  {"192.168.1.0/24", "", ""},
                                                  {"192.168.1.300", "", ""},
                                                  {"10.0.0.0/33", "", ""}}),
        allDevices(3, "", 0, 5),
        group(4, {"192.168.1.40"}, "proxy-4"),
    };
    s.nodeGroups = {nodeGroup(5, "fallback", {1, 4})};
    s.policies = {{1, builtIn(1)}, {3, builtIn(3)}, {-7, custom}};
    s.expectedLogs = {"[Mihomo] 设备组「group-2」的成员 IP无效，已忽略: \"192.168.1.300\"",
                      "[Mihomo] 设备组「group-2」的成员 IP无效，已忽略: \"10.0.0.0/33\"",
                      "[Mihomo] 策略「Kids (自定义)」的规则值无效，已忽略: \"bad domain.test\"",
                      "[Mihomo] 策略「Kids (自定义)」的规则值无效，已忽略: \"300.1.1.1\"",
                      "[Mihomo] 策略「Kids (自定义)」的端口无效，已忽略: \"70000\"",
                      "[Mihomo] 策略「Kids (自定义)」的网络类型无效，已忽略: \"sctp\""};
    out.push_back(std::move(s));
  }

  {  // Chinese names through the exit with a public subnet hint.
    MihomoScenario s;
    s.name = "cn_dns_public";
    s.nodes = {node(3, kHy2, true)};
    s.global = policy(2, "全局代理",
                      {rule("geoip", "private", "direct"), rule("domain", "cn.example", "direct", "cn"),
                       rule("domain", "news.example,hy2.example.com", "proxy", "foreign"), rule("match", "", "proxy")});
    s.cnDnsEcs = " 203.0.113.7/24 ";
    out.push_back(std::move(s));
  }

  {  // A private subnet is no hint to give a public resolver.
    MihomoScenario s;
    s.name = "cn_dns_private";
    s.nodes = {node(3, kHy2, true)};
    s.global = builtIn(2);
    s.cnDnsEcs = "192.168.1.0/24";
    s.expectedLogs = {"[DNS] 忽略不合法或非公网的CN DNS区域提示"};
    out.push_back(std::move(s));
  }

  {  // Names past the 1024 characters a YAML reader takes as a plain key (a
     // domain rule becomes a nameserver-policy key). A node's host that long
     // is no DNS name: the node stays out of the file, and its host out of
     // the keys.
    static const std::string longHost = std::string(1100, 'h') + ".example.com";
    static const std::string longLink = "trojan://pw@" + longHost + ":443?security=tls";
    MihomoScenario s;
    s.name = "long_names";
    s.nodes = {node(1, longLink.c_str(), true)};
    s.global =
        policy(2, "全局代理",
               {rule("domain", std::string(1100, 'd') + ".example", "direct", "cn"), rule("match", "", "proxy")});
    s.expectedLogs = {"[Mihomo] 节点 node-1 (proxy-1) 无法使用: 服务器地址无效: \"hhhhhhhh"};
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace korb::testing
