// Inputs of the Xray configuration golden files: each scenario is one start
// of the engine, built from records the way the apply pipeline hands them
// over. The files live in tests/fixtures/xray/<name>.json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/policy/policy_map.h"
#include "core/store/records.h"
#include "support/scenario_records.h"

namespace korb::testing {

struct XrayScenario : EngineScenario {
  std::string resolvConfAuto;  // /tmp/resolv.conf.auto, none when empty
};

inline std::vector<XrayScenario> xrayScenarios() {
  using namespace scenario_parts;
  std::vector<XrayScenario> out;

  {  // The global policy alone decides; unmatched traffic goes direct.
    XrayScenario s;
    s.name = "no_groups";
    s.nodes = {node(1, kVMess, true), node(2, kVLESS), node(3, kSS)};
    s.global =
        policy(4, "全局直连",
               {rule("geosite", "private", "direct"), rule("geosite", "cn,example-cn", "direct", "cn"),
                rule("domain", "*.corp.example,intranet.example", "direct", "cn"),
                rule("domain", "vm.example.com", "direct", "cn"), rule("geosite", "google", "proxy", "foreign"),
                rule("domain", "keyword:ads", "block"), rule("geoip", "10.8.0.0/16, jp", "proxy", "", "udp", "443"),
                rule("geosite", " , ", "proxy"), rule("match", "", "direct")});
    s.policies[4] = *s.global;
    s.resolvConfAuto = "nameserver 127.0.0.1\nnameserver 192.168.100.1\nnameserver 10.10.0.1\n";
    s.expectedLogs = {"[DNS] 从 /tmp/resolv.conf.auto 读取到运营商DNS: [192.168.100.1 10.10.0.1]",
                      "[Xray] 内部 HTTP 代理: 127.0.0.1:10810（系统下载用）",
                      "[Xray] 配置已生成: /etc/tandu-proxy/xray.json (使用 1/3 节点, 9规则, 0设备组)"};
    out.push_back(std::move(s));
  }

  {  // Member groups with their own policies, then an all-devices group that
     // claims everything after it. The custom global policy shares its ID 2
     // with the built-in "global proxy" policy one group names.
    XrayScenario s;
    s.name = "device_groups";
    s.nodes = {node(1, kVMess, true), node(2, kTrojan), node(3, kVLESS), node(4, kTrojanIP)};
    s.global = policy(2, "Work (自定义)", {rule("domain", "work.example", "direct", "cn"), rule("match", "", "proxy")});
    Policy builtIn2 = globalProxyPolicy();
    Policy custom5 = policy(
        -5, "Kids (自定义)",
        {rule("domain", "games.example,*.video.example", "block"), rule("geosite", "netflix", "proxy", "foreign"),
         rule("process", "", "proxy"), rule("unknown", "x", "proxy"), rule("match", "", "proxy", "", "udp"),
         rule("ip", "198.51.100.0/24", "Proxy", "", "", "443")});
    Policy empty3 = policy(3, "空规则", {});
    s.policies[globalPolicyKey(*s.global, true)] = *s.global;
    s.policies[2] = builtIn2;
    s.policies[-5] = custom5;
    s.policies[3] = empty3;

    DeviceGroup macOnly = group(11, {}, "proxy-2", 2);
    macOnly.members.push_back({.ip = "", .mac = "aa:bb:cc:00:00:01", .deviceName = "tv"});
    DeviceGroup disabled = group(12, {"192.168.1.50"}, "proxy-2", 2);
    disabled.enabled = false;
    DeviceGroup mixed = group(13, {"192.168.1.20", "192.168.1.21"}, "proxy-2", 2);
    mixed.members.push_back({.ip = "", .mac = "aa:bb:cc:00:00:02", .deviceName = "phone"});
    s.groups = {mixed,
                disabled,
                macOnly,
                group(14, {"192.168.1.30"}, "proxy-3", -5),
                group(15, {"192.168.1.40"}, "proxy-4", 3),
                allDevices(16, "", 0),
                group(17, {"192.168.1.60"}, "proxy-3", 9)};
    s.expectedLogs = {"[DNS] 未找到系统DNS，使用 119.29.29.29 和 223.5.5.5",
                      "[Xray] 配置已生成: /etc/tandu-proxy/xray.json (使用 4/4 节点, 2规则, 7设备组)"};
    out.push_back(std::move(s));
  }

  {  // Node groups: balanced, thinned out to one member, to none, disabled.
    XrayScenario s;
    s.name = "node_groups";
    s.nodes = {node(1, kVMess, true), node(2, kTrojan), node(3, kVLESS), node(4, kSOCKS), node(5, kSS)};
    s.global = smartPolicy();
    s.policies[1] = *s.global;
    s.nodeGroups = {nodeGroup(1, "fallback", {1, 2}),      nodeGroup(2, "leastLoad", {2, 3, 5}),
                    nodeGroup(3, "random", {4, 99}),       nodeGroup(4, "roundRobin", {98, 99}),
                    nodeGroup(5, "random", {1, 2}, false), nodeGroup(6, "Random", {3, 5})};
    s.groups = {group(21, {"192.168.1.10"}, "", 0, 1), group(22, {"192.168.1.11"}, "", 0, 3),
                group(23, {"192.168.1.12"}, "proxy-5", 0, 4), group(24, {"192.168.1.13"}, "", 0, 5),
                allDevices(25, "", 0, 2)};
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    out.push_back(std::move(s));
  }

  {  // Chains of hops and outbounds the parser shapes differently.
    XrayScenario s;
    s.name = "chain";
    s.nodes = {node(1, kVMess, true, 2),
               node(2, kTrojan, false, 3),
               node(3, kSS),
               node(4, kHy2),
               node(5, kHTTP),
               node(6, kBroken),
               node(7, kSOCKS, false, 8),
               node(8, kVLESS, false, 0, false)};
    s.global = smartPolicy();
    s.policies[1] = *s.global;
    s.groups = {group(31, {"192.168.1.10"}, "proxy-4"), group(32, {"192.168.1.11"}, "proxy-5"),
                group(33, {"192.168.1.12"}, "proxy-6"), group(34, {"192.168.1.13"}, "proxy-7")};
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    out.push_back(std::move(s));
  }

  {  // Unmatched traffic proxied, but nothing to proxy it with: the
     // DNS-over-HTTPS servers are refused rather than reached directly.
    XrayScenario s;
    s.name = "unmatched_no_exit";
    s.groups = {allDevices(41, "")};
    s.expectedLogs = {"[Xray] 配置已生成: /etc/tandu-proxy/xray.json (使用 0/0 节点, 0规则, 1设备组)"};
    out.push_back(std::move(s));
  }

  {  // LAN HTTP proxy on its own port, sharing the global exit.
    XrayScenario s;
    s.name = "lan_proxy_auto";
    s.nodes = {node(1, kVMess, true), node(2, kTrojan)};
    s.global = smartPolicy();
    s.policies[1] = *s.global;
    s.groups = {allDevices(51, "proxy-1")};
    s.httpProxy = lanProxy("", 8080, "auto");
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    s.expectedLogs = {"[Xray] 内网 HTTP 代理: 0.0.0.0:8080 (共用全局出口)"};
    out.push_back(std::move(s));
  }

  {  // LAN HTTP proxy taking over the loopback port on every address; its
     // rule comes before the all-devices group's catch-all.
    XrayScenario s;
    s.name = "lan_proxy_shared_port";
    s.nodes = {node(1, kVMess, true), node(2, kTrojan)};
    s.global = smartPolicy();
    s.policies[1] = *s.global;
    s.groups = {allDevices(61, "proxy-1")};
    s.httpProxy = lanProxy("0.0.0.0", 10810, "proxy-2");
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    s.expectedLogs = {"[Xray] 内网 HTTP 代理: 0.0.0.0:10810 → proxy-2"};
    out.push_back(std::move(s));
  }

  {  // LAN HTTP proxy on the loopback port number but one LAN address: the
     // loopback listener stays beside it. Its exit is a node group.
    XrayScenario s;
    s.name = "lan_proxy_lan_address";
    s.nodes = {node(1, kVMess, true), node(2, kTrojan), node(3, kVLESS)};
    s.global = globalProxyPolicy();
    s.policies[2] = *s.global;
    s.nodeGroups = {nodeGroup(7, "roundRobin", {2, 3})};
    s.groups = {group(71, {"192.168.1.10"}, "proxy-1")};
    s.httpProxy = lanProxy("192.168.1.1", 10810, "group-7", 7);
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    s.expectedLogs = {"[Xray] 内网 HTTP 代理: 192.168.1.1:10810 → group-7"};
    out.push_back(std::move(s));
  }

  {  // LAN HTTP proxy naming a disabled node group: no rule, the line is
     // still logged.
    XrayScenario s;
    s.name = "lan_proxy_disabled_group";
    s.nodes = {node(1, kVMess, true), node(2, kTrojan)};
    s.global = smartPolicy();
    s.policies[1] = *s.global;
    s.nodeGroups = {nodeGroup(3, "random", {1, 2}, false)};
    s.httpProxy = lanProxy("192.168.1.1", 8118, "group-3", 3);
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    s.expectedLogs = {"[Xray] 内网 HTTP 代理: 192.168.1.1:8118 → group-3"};
    out.push_back(std::move(s));
  }

  {  // Nodes the engine cannot use: a refused default node, a group exit only
     // mihomo runs, a port out of range inside a node group, a node whose
     // chain hop is refused. No rule names an outbound the file lacks.
    XrayScenario s;
    s.name = "lost_exits";
    s.nodes = {
        node(1, kUnknownCipher, true), node(2, kTUIC),        node(3, kPort65536), node(4, kVLESS), node(5, kTrojan),
        node(6, kSOCKS, false, 7),     node(7, kPortWithPath)};
    s.nodes[1].protocol = "tuic";
    s.global = smartPolicy();
    s.policies[1] = *s.global;
    s.nodeGroups = {nodeGroup(1, "fallback", {3, 4, 5}), nodeGroup(2, "random", {3, 7})};
    s.groups = {group(81, {"192.168.1.10"}, "proxy-2"), group(82, {"192.168.1.11"}, "", 0, 1),
                group(83, {"192.168.1.12"}, "proxy-6"), group(84, {"192.168.1.13"}, "proxy-5", 0, 2),
                allDevices(85, "")};
    s.httpProxy = lanProxy("", 8080, "proxy-3");
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    s.expectedLogs = {"[Xray] 节点 node-1 (proxy-1) 无法使用: 不支持的加密方式: \"rc4-md5\"",
                      "[Xray] 节点 node-2 (proxy-2) 无法使用: tuic 协议仅 mihomo 内核支持",
                      "[Xray] 节点 node-3 (proxy-3) 无法使用: 端口无效: 65536",
                      "[Xray] 节点 node-7 (proxy-7) 无法使用: 端口无效: \"8388/?plugin=obfs-local\"",
                      "[Xray] 节点 node-6 (proxy-6) 无法使用: 前置节点 proxy-7 不可用",
                      "[Xray] 默认出口 proxy-1 不可用（不支持的加密方式: \"rc4-md5\"），改用 proxy-4",
                      "[Xray] 设备组 group-81 的出口 proxy-2 不可用（tuic 协议仅 mihomo 内核支持），改用 proxy-4",
                      "[Xray] 设备组 group-83 的出口 proxy-6 不可用（前置节点 proxy-7 不可用），改用 proxy-4",
                      "[Xray] 设备组 group-84 的节点组 group-2 不可用（没有可用节点），改用 proxy-5",
                      "[Xray] 内网 HTTP 代理的出口 proxy-3 不可用（端口无效: 65536），改用 proxy-4",
                      "[Xray] 配置已生成: /etc/tandu-proxy/xray.json (使用 2/7 节点, 5规则, 5设备组)，出口不可用: "
                      "默认出口 proxy-1 不可用（不支持的加密方式: \"rc4-md5\"），改用 proxy-4；"
                      "内网 HTTP 代理的出口 proxy-3 不可用（端口无效: 65536），改用 proxy-4；"
                      "设备组 group-81 的出口 proxy-2 不可用（tuic 协议仅 mihomo 内核支持），改用 proxy-4；"
                      "设备组 group-83 的出口 proxy-6 不可用（前置节点 proxy-7 不可用），改用 proxy-4；"
                      "设备组 group-84 的节点组 group-2 不可用（没有可用节点），改用 proxy-5"};
    out.push_back(std::move(s));
  }

  {  // No node in use can be written: what the policies send to the proxy is
     // refused, and so is what no rule matches.
    XrayScenario s;
    s.name = "no_usable_node";
    s.nodes = {node(1, kPort65536, true), node(2, kTUIC)};
    s.nodes[1].protocol = "tuic";
    s.groups = {group(91, {"192.168.1.10"}, "proxy-2"), allDevices(92, "")};
    s.resolvConfAuto = "nameserver 192.168.100.1\n";
    s.expectedLogs = {
        "[Xray] 默认出口 proxy-1 不可用（端口无效: 65536），改用 block（阻断）",
        "[Xray] 设备组 group-91 的出口 proxy-2 不可用（tuic 协议仅 mihomo 内核支持），改用 block（阻断）"};
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace korb::testing
