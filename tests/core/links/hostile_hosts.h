// Server hosts as outside links write them, hostile and legitimate, for the
// tests that follow a host from the link reader into both engines' rules
// and DNS sections. A hostile host must never reach a matcher; a
// legitimate name reaches it as exactly this name.
#pragma once

#include <string>
#include <vector>

#include "core/links/link_test_helpers.h"
#include "support/scenario_records.h"

namespace korb::testing {

struct HostileHost {
  std::string link;
  std::string name;  // the exact name the engines match; "" when none may reach a matcher
  bool usable;       // the node keeps its place in the engine's file
};

inline std::string vmessWithAdd(const std::string& add) {
  return "vmess://" +
         b64(R"({"add":")" + add + R"(","port":443,"id":"27848739-7e62-4138-9fd3-098a63964b6b","net":"tcp"})");
}

// A name of exactly n bytes: labels of 63 bytes and a shorter last one.
inline std::string nameOfLength(size_t n) {
  std::string out;
  while (out.size() < n) {
    if (!out.empty()) out += '.';
    const size_t left = n - out.size();
    out += std::string(left > 63 ? 63 : left, 'a');
  }
  if (out.back() == '.') out.back() = 'b';
  return out;
}

inline std::vector<HostileHost> hostileHosts() {
  const std::string name253 = nameOfLength(253);
  const std::string name254 = nameOfLength(254);
  return {
      // Matchers written as hosts.
      {vmessWithAdd("regexp:.*"), "", false},
      {vmessWithAdd("x,+.google.com"), "", false},
      {"trojan://pw@[geosite:geolocation-!cn]:443", "", false},
      {"trojan://pw@[keyword:google]:443", "", false},
      {"trojan://pw@[domain:com]:443", "", false},
      {"trojan://pw@[full:www.google.com]:443", "", false},
      {"trojan://pw@[ext:geosite.dat:cn]:443", "", false},
      {"trojan://pw@[regexp:(]:443", "", false},
      {"trojan://pw@[geosite:no-such-list]:443", "", false},
      {"trojan://pw@-.inf:443", "", false},
      {"trojan://pw@[www.example.net]:443", "", false},  // brackets hold addresses only
      {"vless://27848739-7e62-4138-9fd3-098a63964b6b@" + name254 + ":443", "", false},
      // Legitimate servers.
      {"trojan://pw@a.co:443", "a.co", true},  // a plain Xray entry would catch banana.com
      {"vless://27848739-7e62-4138-9fd3-098a63964b6b@Node.Example.COM.:443", "node.example.com", true},
      {vmessWithAdd("Bücher.example"), "xn--bcher-kva.example", true},
      {"trojan://pw@例子.测试:443", "xn--fsqu00a.xn--0zwm56d", true},
      {"vless://27848739-7e62-4138-9fd3-098a63964b6b@" + name253 + ":443", name253, true},
      {"trojan://pw@[2001:db8::1]:443", "", true},
      {vmessWithAdd("2001:db8::2"), "", true},
      {"trojan://pw@192.0.2.7:443", "", true},
  };
}

// Every host as a node of s (the first the default), all of them in one
// node group bound to a device group, as the report had it.
inline void addHostileHostNodes(EngineScenario& s, const std::vector<HostileHost>& hosts) {
  namespace sp = scenario_parts;
  std::vector<int32_t> ids;
  for (size_t i = 0; i < hosts.size(); ++i) {
    s.nodes.push_back(sp::node(static_cast<int32_t>(i + 1), hosts[i].link.c_str(), i == 0));
    ids.push_back(static_cast<int32_t>(i + 1));
  }
  s.nodeGroups = {sp::nodeGroup(1, "random", ids)};
  s.groups = {sp::group(1, {"192.168.1.20"}, "", 0, 1)};
}

}  // namespace korb::testing
