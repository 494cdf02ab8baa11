/*
 * Builds the namespace router that the firewall tests run against, and probes whether the kernel
 * can deliver diverted packets at all. The FirewallRouter constructor makes the bridge first, then
 * a command runner bound to the namespace, then the proxy that uses both. The helpers read policy
 * rules and routes back through the ip tool, so tests compare what the kernel holds and not what
 * the proxy believes.
 */
#include "tproxy_test_env.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "tproxy/lan_network.h"

namespace korb::testing {

// The returned function holds ns by reference, so the namespace must outlive it. In FirewallRouter
// ns is declared before proxy and is thus destroyed after it.
TransparentProxy::LANInterfaces lanInterfacesOf(const NetNamespace& ns) {
  return [&ns] {
    // The names leave the namespace as one string, a name per line, and are split again below:
    // "br-lan\n" becomes {"br-lan"}.
    auto text = ns.inside([] {
      std::string out;
      for (const auto& i : detectLANInterfaces()) out += i + "\n";
      return out;
    });
    std::vector<std::string> out;
    if (!text) {
      ADD_FAILURE() << text.error().message();
      return out;
    }
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
}

FirewallRouter::FirewallRouter(const std::string& toolDir) {
  // Either early return leaves proxy null, which is how ready() learns that the setup failed.
  if (!ns.ok()) return;
  if (!ns.ip({"link", "add", "br-lan", "type", "bridge"}) || !ns.ip({"link", "set", "br-lan", "up"})) return;
  runner = std::make_shared<NetnsRunner>(ns.name(), toolDir);
  proxy =
      std::make_unique<TransparentProxy>(cfg, std::make_shared<Env>(runner, nullptr, root.path()), lanInterfacesOf(ns));
  root.write("/tmp/.keep", "");
}

int FirewallRouter::markRules(bool ipv6) const {
  std::string out = ipv6 ? run({"ip", "-6", "rule", "list"}) : run({"ip", "rule", "list"});
  int n = 0;
  // Counts matches instead of stopping at the first, so a rule added twice gives 2.
  for (size_t at = out.find("fwmark 0x1"); at != std::string::npos; at = out.find("fwmark 0x1", at + 1)) ++n;
  return n;
}

std::string FirewallRouter::localRoutes(bool ipv6) const {
  return ipv6 ? run({"ip", "-6", "route", "show", "table", "106"}) : run({"ip", "route", "show", "table", "100"});
}

// Members go in unchecked, which lets tests pass malformed addresses and MACs.
DeviceGroup deviceGroup(const std::string& name, std::vector<DeviceGroupMember> members, bool enabled,
                        bool allDevices) {
  DeviceGroup g;
  g.name = name;
  g.enabled = enabled;
  g.allDevices = allDevices;
  g.members = std::move(members);
  return g;
}

bool kernelDeliversTProxy() {
  NetNamespace router, client;
  if (!router.ok() || !client.ok()) return false;
  const std::vector<std::vector<std::string>> setup = {
      {"link", "add", "br-lan", "type", "bridge"},
      {"link", "add", "lan1", "type", "veth", "peer", "name", "eth0", "netns", client.name()},
      {"link", "set", "lan1", "master", "br-lan"},
      {"addr", "add", "192.168.51.1/24", "dev", "br-lan"},
      {"link", "set", "br-lan", "up"},
      {"link", "set", "lan1", "up"},
      {"rule", "add", "fwmark", "1", "table", "100"},
      {"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"},
  };
  for (const auto& args : setup) {
    if (!router.ip(args)) return false;
  }
  if (!client.ip({"addr", "add", "192.168.51.10/24", "dev", "eth0"}) || !client.ip({"link", "set", "eth0", "up"}) ||
      !client.ip({"route", "add", "default", "via", "192.168.51.1"})) {
    return false;
  }
  SystemCommandRunner run;
  Command nft;
  nft.argv = {"ip", "netns", "exec", router.name(), "nft", "-f", "-"};
  nft.input =
      "table ip probe {\n  chain p {\n    type filter hook prerouting priority mangle; policy accept;\n"
      "    meta l4proto udp meta mark set 1 tproxy to :40001 accept\n  }\n}\n";
  nft.timeout = std::chrono::seconds(10);
  if (auto r = run.run(nft); !r || !r->ok()) return false;
  // The listener blocks in recv, so it waits on its own thread while this one sends. Its 3 s
  // receive timeout outlasts the five sends 300 ms apart, about 1.5 s, and makes sure get()
  // returns.
  auto listener = std::async(std::launch::async, [&] {
    return router.inside([] {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      ::setsockopt(s, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
      timeval tv{3, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(40001);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string("bind");
      char buf[16];
      return std::string(::recv(s, buf, sizeof buf, 0) > 0 ? "got" : "none");
    });
  });
  std::string got;
  // Sends repeatedly because the first datagrams may arrive before the socket is bound. The wait
  // both paces the sends and ends them once the listener has a result.
  for (int i = 0; i < 5 && listener.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready; ++i) {
    // /dev/udp is a redirection of bash itself, hence not sh. Neither the address nor port 9
    // belongs to the listener, so only the divert rule can bring the datagram to port 40001.
    runIn(client.name(), {"bash", "-c", "echo probe >/dev/udp/198.51.100.7/9"});
  }
  auto result = listener.get();
  return result && *result == "got";
}

}  // namespace korb::testing
