/*
 * Builds the two worker configurations as JSON values, doing no I/O of its own. dnsFor and
 * egressSockopt carry the egress's address families and interface into both. Inbounds, outbounds
 * and routing rules meet only through their tag strings, so a tag changed in one place must be
 * changed in the others. In the client configuration the rule order decides what lent traffic may
 * reach; the control configuration has a single outbound and needs no rules.
 */
#include "network_sharing/sharing_configs.h"

#include "network_sharing/network_sharing_service.h"

namespace korb {

namespace {

using nlohmann::json;

// Resolvers reached by address, so no name lookup is needed to reach them.
constexpr const char* kResolverV4First = "https://1.1.1.1/dns-query";
constexpr const char* kResolverV4Second = "https://8.8.8.8/dns-query";
constexpr const char* kResolverV6 = "https://[2606:4700:4700::1111]/dns-query";

const char* const kBlockedRanges[] = {
    "0.0.0.0/8",
    "10.0.0.0/8",
    "100.64.0.0/10",
    "127.0.0.0/8",
    "169.254.0.0/16",
    "172.16.0.0/12",
    "192.168.0.0/16",
    "224.0.0.0/4",
    "240.0.0.0/4",
    "::/128",
    "::1/128",
    "fc00::/7",
    "fe80::/10",
    "ff00::/8",
    // Beyond the usual private ranges: the fake-IP range the engines hand
    // out, and NAT64, whose addresses lead to IPv4 ones. (IPv4-mapped IPv6
    // destinations need no range: the engine reads them as the IPv4
    // address they carry, which the ranges above match, and it refuses a
    // /96 on that prefix.)
    "198.18.0.0/15",
    "64:ff9b::/96",
};

// The tag marks the engine's own lookups as if they came from an inbound, which lets a routing
// rule pick their outbound. The query strategy follows the egress, so a line with IPv4 only asks
// for no IPv6 addresses it could not use.
json dnsFor(const std::string& tag, const SharingEgress& egress) {
  json dns{{"tag", tag}};
  if (egress.hasIPv4) {
    dns["servers"] = json::array({kResolverV4First, kResolverV4Second});
    dns["queryStrategy"] = egress.hasIPv6 ? "UseIP" : "UseIPv4";
  } else {
    // With IPv6 alone the IPv4 resolver addresses would be out of reach.
    dns["servers"] = json::array({kResolverV6});
    dns["queryStrategy"] = "UseIPv6";
  }
  return dns;
}

// Binding to the interface and setting the mark belong together: the first fixes the way out, the
// second keeps the proxy rules off the connection. UseIP has a server's host name resolved by the
// configuration's own DNS.
json egressSockopt(const SharingEgress& egress) {
  return {{"domainStrategy", "UseIP"}, {"mark", kSharingSocketMark}, {"interface", egress.interface}};
}

// The bare rule matches everything from its inbound; callers narrow it with more fields, all of
// which must match.
json rule(const char* inboundTag, const char* outboundTag) {
  return {{"type", "field"}, {"inboundTag", json::array({inboundTag})}, {"outboundTag", outboundTag}};
}

// The router's own addresses as single-address ranges.
json ownRanges(const std::vector<std::string>& addresses) {
  json out = json::array();
  for (const std::string& a : addresses) out.push_back(a + (a.find(':') == std::string::npos ? "/32" : "/128"));
  return out;
}

}  // namespace

// A probe enters at probePort, leaves by probe-channel to the server, comes back down the reverse
// tunnel as share-in and is redirected to healthPort, both ports being on loopback.
json buildSharingClientConfig(const SelfHostedServer& server, const SelfHostedNetworkShare& share,
                              const SharingEgress& egress, const std::vector<std::string>& lanNetworks, int healthPort,
                              int probePort) {
  const std::string health = sharingHealthDomain(share);
  json channel{
      {"tag", "channel"},
      {"protocol", "vless"},
      {"settings",
       {{"address", server.host},
        {"port", share.port},
        {"id", share.uuid},
        {"encryption", "none"},
        {"flow", "xtls-rprx-vision"},
        {"reverse", {{"tag", "share-in"}}}}},
      {"streamSettings",
       {{"network", "tcp"},
        {"security", "reality"},
        {"realitySettings",
         {{"serverName", share.sni},
          {"fingerprint", "chrome"},
          {"publicKey", share.publicKey},
          {"shortId", share.shortId}}},
        {"sockopt", egressSockopt(egress)}}},
  };
  // Copied before channel is moved into the outbounds below. The probe has its own ID and no
  // reverse entry, so it acts as a plain client of the server rather than as a second end of the
  // tunnel.
  json probeChannel = channel;
  probeChannel["tag"] = "probe-channel";
  probeChannel["settings"]["id"] = sharingProbeUUID(share);
  probeChannel["settings"].erase("reverse");

  // The first matching rule wins, so the order from here on is part of the access policy.
  json rules = json::array();
  rules.push_back(rule("probe-local", "probe-channel"));
  rules.push_back(rule("sharing-dns", "physical"));
  // Stands ahead of the address rules, so the health name is matched as text and needs no lookup.
  // Only TCP to port 80 of that exact name gets to the loopback server.
  json healthRule = rule("share-in", "health");
  healthRule["network"] = "tcp";
  healthRule["port"] = "80";
  healthRule["domain"] = json::array({"full:" + health});
  rules.push_back(std::move(healthRule));
  // Also ahead of the address rules, so a query sent to the router's own address goes to the DNS
  // outbound instead of being blocked.
  json dnsRule = rule("share-in", "dns-out");
  dnsRule["port"] = "53";
  rules.push_back(std::move(dnsRule));
  // Without addresses the rule is left out, since an empty condition could turn it into one for
  // all lent traffic; the same holds for the LAN rule.
  if (!egress.ownAddresses.empty()) {
    json own = rule("share-in", "block");
    own["ip"] = ownRanges(egress.ownAddresses);
    rules.push_back(std::move(own));
  }
  if (!lanNetworks.empty()) {
    json lan = rule("share-in", "lan");
    lan["ip"] = lanNetworks;
    rules.push_back(std::move(lan));
  }
  json block = rule("share-in", "block");
  block["ip"] = json::array();
  for (const char* r : kBlockedRanges) block["ip"].push_back(r);
  rules.push_back(std::move(block));
  rules.push_back(rule("share-in", "physical"));

  // The block outbound comes first because the engine sends traffic that no rule matches to the
  // first one. The lan outbound has the mark but no interface, as LAN hosts need not lie behind
  // the egress. IPOnDemand resolves names when an address rule is reached, so a name pointing at a
  // private address is caught by the ranges too.
  return {
      {"log", {{"loglevel", "warning"}}},
      {"dns", dnsFor("sharing-dns", egress)},
      {"inbounds", json::array({{{"tag", "probe-local"},
                                 {"listen", "127.0.0.1"},
                                 {"port", probePort},
                                 {"protocol", "dokodemo-door"},
                                 {"settings", {{"address", health}, {"port", 80}, {"network", "tcp"}}}}})},
      {"outbounds",
       json::array({
           {{"tag", "block"}, {"protocol", "blackhole"}},
           {{"tag", "physical"},
            {"protocol", "freedom"},
            {"settings", {{"domainStrategy", "UseIP"}}},
            {"streamSettings", {{"sockopt", egressSockopt(egress)}}}},
           {{"tag", "lan"},
            {"protocol", "freedom"},
            {"settings", {{"domainStrategy", "UseIP"}}},
            {"streamSettings", {{"sockopt", {{"domainStrategy", "UseIP"}, {"mark", kSharingSocketMark}}}}}},
           {{"tag", "dns-out"}, {"protocol", "dns"}},
           {{"tag", "health"},
            {"protocol", "freedom"},
            {"settings", {{"redirect", "127.0.0.1:" + std::to_string(healthPort)}}}},
           std::move(channel),
           std::move(probeChannel),
       })},
      {"routing", {{"domainStrategy", "IPOnDemand"}, {"rules", std::move(rules)}}},
  };
}

// Whatever connects to localPort is forwarded to the server's SSH port; the lookups of control-dns
// leave by the same sole outbound.
json buildSharingControlConfig(const SelfHostedServer& server, const SharingEgress& egress, int localPort) {
  return {
      {"log", {{"loglevel", "warning"}}},
      {"dns", dnsFor("control-dns", egress)},
      {"inbounds",
       json::array({{{"listen", "127.0.0.1"},
                     {"port", localPort},
                     {"protocol", "dokodemo-door"},
                     {"settings", {{"address", server.host}, {"port", server.sshPort}, {"network", "tcp"}}}}})},
      {"outbounds", json::array({{{"protocol", "freedom"},
                                  {"settings", {{"domainStrategy", "UseIP"}}},
                                  {"streamSettings", {{"sockopt", egressSockopt(egress)}}}}})},
  };
}

}  // namespace korb
