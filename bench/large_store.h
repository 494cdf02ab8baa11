// The large store the benchmarks share: 2,000 nodes, 50 device groups of 20
// members, 20 node groups, 10 subscription sources of 200 nodes and 5 custom
// policies, as a busy router might hold. Other sizes scale the nodes and the
// subscriptions' nodes with it (a tenth of the nodes per source).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/store/store.h"

namespace korb::bench {

inline void fillLargeStore(StoreEdit& s, int nodes = 2000) {
  for (int i = 0; i < nodes; ++i) {
    ProxyNode n;
    n.name = "香港 HK-" + std::to_string(i);
    n.protocol = "vless";
    n.link = "vless://0b4f8f6e-1c2d-4e5f-8a9b-" + std::to_string(100000000000 + i) + "@hk" + std::to_string(i) +
             ".example.com:443?security=reality&sni=www.example.com&fp=chrome&pbk=abcdefghijklmnopqrstuvwxyz&sid=0123"
             "#HK-" +
             std::to_string(i);
    n.enabled = i % 7 != 0;
    n.testResult = "ok";
    n.testIp = "203.0.113." + std::to_string(i % 250);
    n.pingLatency = 30 + i % 50;
    n.testLatency = 100 + i % 300;
    n.monthUpload = int64_t{1} << 33;
    n.totalDownload = int64_t{1} << 35;
    n.trafficMonth = "2024-05";
    s.AddNode(n);
  }
  for (int g = 0; g < 50; ++g) {
    DeviceGroup dg;
    dg.name = "组 " + std::to_string(g);
    dg.outboundTag = "proxy-" + std::to_string(g + 1);
    dg.policyId = 1 + g % 4;
    dg.enabled = true;
    for (int m = 0; m < 20; ++m) {
      dg.members.push_back({"192.168." + std::to_string(g) + "." + std::to_string(m + 2),
                            "aa:bb:cc:dd:" + std::to_string(10 + g) + ":" + std::to_string(10 + m), "设备"});
    }
    s.AddGroup(dg);
  }
  for (int g = 0; g < 20; ++g) {
    NodeGroup ng;
    ng.name = "balance " + std::to_string(g);
    ng.strategy = "leastLoad";
    ng.enabled = true;
    for (int k = 0; k < 10; ++k) ng.nodeIds.push_back(1 + g * 10 + k);
    s.AddNodeGroup(ng);
  }
  for (int src = 0; src < 10; ++src) {
    SubSource ss;
    ss.name = "机场 " + std::to_string(src);
    ss.url = "https://sub.example.org/api/v1/client/subscribe?token=" + std::to_string(src);
    ss.refreshIntervalMinutes = 60;
    for (int k = 0; k < nodes / 10; ++k) {
      SubNode sn;
      sn.name = "🇯🇵 Tokyo " + std::to_string(k);
      sn.protocol = "trojan";
      sn.link = "trojan://password" + std::to_string(k) + "@jp" + std::to_string(k) + ".example.net:443?sni=x#Tokyo";
      sn.testOk = true;
      sn.testResult = "ok";
      sn.connectLatency = 120;
      sn.latency = 120;
      sn.pingLatency = 40;
      sn.pingOk = true;
      ss.nodes.push_back(sn);
    }
    s.AddSubSource(ss);
  }
  for (int p = 0; p < 5; ++p) {
    CustomPolicy cp;
    cp.name = "策略 " + std::to_string(p);
    for (int r = 0; r < 10; ++r) {
      cp.rules.push_back(
          {"domain", "example" + std::to_string(r) + ".com,example.org", "proxy", "foreign", "", "", r + 1});
    }
    s.AddCustomPolicy(cp);
  }
}

// Fills the store in one update, so its file holds the records as well.
inline void fillLargeStore(Store& s, int nodes = 2000) {
  Status filled = s.update([&](StoreEdit& e) -> Status {
    fillLargeStore(e, nodes);
    return {};
  });
  if (!filled) {
    std::fprintf(stderr, "filling the store failed: %s\n", filled.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace korb::bench
