// The store of the engine configuration benchmarks: 2,000 nodes of five
// link kinds (node_links.h), all of them in use through 20 node groups of
// 100 (every 100th node chained to the one before), 50 device groups of 20
// members with mixed policies (global, built-in and a custom policy of 30
// rules), a LAN HTTP proxy; and a sandbox root with a quiet log to write the
// files into. Other node counts keep the 20 node groups, each a twentieth of
// the nodes.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/engine/engine_document.h"
#include "core/policy/builtin_policies.h"
#include "core/policy/policy_map.h"
#include "core/store/records.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "node_links.h"

namespace korb::bench {

struct BigStore {
  std::vector<ProxyNode> nodes;
  Policy global;
  std::vector<DeviceGroup> groups;
  PolicyMap policies;
  std::vector<NodeGroup> nodeGroups;
  std::optional<HttpProxy> httpProxy;
};

inline BigStore makeStore(int nodeCount = 2000) {
  BigStore s;
  for (int i = 1; i <= nodeCount; ++i) {
    ProxyNode n;
    n.id = i;
    n.name = "HK-" + std::to_string(i);
    n.link = nodeLink(i);
    n.outboundTag = "proxy-" + std::to_string(i);
    n.enabled = true;
    n.isDefault = i == 1;
    n.chainProxyId = i % 100 == 0 ? i - 1 : 0;
    s.nodes.push_back(std::move(n));
  }
  // 20 node groups cover every node.
  const int perGroup = nodeCount / 20;
  const char* strategies[] = {"random", "roundRobin", "leastLoad", "fallback"};
  for (int g = 1; g <= 20; ++g) {
    NodeGroup ng;
    ng.id = g;
    ng.strategy = strategies[g % 4];
    ng.enabled = true;
    for (int i = 1; i <= perGroup; ++i) ng.nodeIds.push_back((g - 1) * perGroup + i);
    s.nodeGroups.push_back(std::move(ng));
  }
  for (auto& p : BuiltInPolicies()) s.policies[p.id] = p;
  Policy custom;
  custom.id = -1;
  custom.name = "Custom (自定义)";
  for (int r = 0; r < 30; ++r) {
    PolicyRule rule;
    rule.ruleType = r % 3 == 0 ? "domain" : r % 3 == 1 ? "geosite" : "geoip";
    rule.matchValue = r % 3 == 2 ? "10." + std::to_string(r) + ".0.0/16,jp" : "site" + std::to_string(r) + ".example";
    rule.action = r % 2 ? "proxy" : "direct";
    rule.dnsMode = r % 3 == 0 ? "foreign" : "";
    custom.rules.push_back(std::move(rule));
  }
  s.policies[-1] = custom;
  s.global = s.policies[1];
  for (int g = 1; g <= 50; ++g) {
    DeviceGroup dg;
    dg.id = g;
    dg.name = "组 " + std::to_string(g);
    dg.enabled = true;
    dg.policyId = g % 6 == 5 ? -1 : g % 6;  // 0 (global), built-ins 1-4, custom
    if (g % 2) {
      dg.nodeGroupId = g % 20 + 1;
    } else {
      dg.outboundTag = "proxy-" + std::to_string((g * 40 - 1) % nodeCount + 1);
    }
    for (int m = 0; m < 20; ++m) {
      dg.members.push_back({.ip = "192.168." + std::to_string(g) + "." + std::to_string(m + 10),
                            .mac = "aa:bb:cc:00:" + std::to_string(g) + ":" + std::to_string(m),
                            .deviceName = "dev"});
    }
    s.groups.push_back(std::move(dg));
  }
  HttpProxy lan;
  lan.enabled = true;
  lan.port = 8080;
  lan.outboundTag = "proxy-7";
  s.httpProxy = lan;
  return s;
}

// The same records in a data store, as the service would hold them: the
// custom policy becomes the store's first one, and the LAN HTTP proxy the
// store's setting.
inline void fillStore(Store& store, const BigStore& s) {
  Status filled = store.update([&](StoreEdit& out) -> Status {
    for (const auto& n : s.nodes) out.AddNode(n);
    for (const auto& ng : s.nodeGroups) out.AddNodeGroup(ng);
    CustomPolicy custom;
    custom.name = "Custom";
    for (const auto& r : s.policies.at(-1).rules) {
      custom.rules.push_back({r.ruleType, r.matchValue, r.action, r.dnsMode, r.network, r.port, r.sortOrder});
    }
    out.AddCustomPolicy(custom);
    for (const auto& g : s.groups) out.AddGroup(g);
    if (s.httpProxy) out.SetHttpProxy(*s.httpProxy);
    return {};
  });
  if (!filled) {
    std::fprintf(stderr, "filling the store failed: %s\n", filled.error().message().c_str());
    std::exit(1);
  }
}

inline EngineConfigInputs inputsOf(const BigStore& s) {
  return {.nodes = s.nodes,
          .globalPolicy = &s.global,
          .groups = s.groups,
          .policies = s.policies,
          .nodeGroups = s.nodeGroups,
          .httpProxy = s.httpProxy};
}

// The written file's size, the peak heap one generation held, and that
// peak against the size.
inline void reportFileCounters(benchmark::State& state, const std::string& file, int64_t peakHeap) {
  const auto size = std::filesystem::file_size(file);
  state.counters["file_bytes"] = static_cast<double>(size);
  state.counters["peak_heap_bytes"] = static_cast<double>(peakHeap);
  state.counters["peak_per_file_byte"] = static_cast<double>(peakHeap) / static_cast<double>(size);
}

struct Sandbox {
  std::string dir;
  EnvPtr env;
  std::unique_ptr<Logger> logger;
  Sandbox() {
    char tmpl[] = "/tmp/engine-config-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    env = std::make_shared<const Env>(nullptr, nullptr, dir);
    logger = std::make_unique<Logger>(dir + "/bench.log", 100);
    logger->setEcho(nullptr);
    setProcessLogger(logger.get());
  }
  ~Sandbox() {
    setProcessLogger(nullptr);
    logger.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace korb::bench
