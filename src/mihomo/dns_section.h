// The "dns" section of the mihomo file: the engine's own DNS server, to
// which the firewall sends the selected devices' queries. Domestic and
// private names and the nodes' servers go to the router's resolvers and two
// public resolvers in China; foreign names go to public encrypted resolvers
// through the proxy exit; optionally Chinese names go through the exit too,
// with a client-subnet hint for a public subnet the owner configured.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/dns_policy.h"
#include "core/policy/server_domains.h"
#include "mihomo/yaml_writer.h"

namespace korb::mihomo {

inline constexpr const char* kDomesticResolvers[] = {"223.5.5.5", "119.29.29.29"};
inline constexpr const char* kForeignResolvers[] = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query",
                                                    "tls://1.1.1.1:853", "tls://8.8.8.8:853"};
// The service of the first domestic resolver, which honours the hint.
inline constexpr const char* kCNProfileResolvers[] = {"https://223.5.5.5/dns-query", "https://223.6.6.6/dns-query"};

struct DnsSectionInputs {
  const DnsPolicyScope& scope;
  const ServerDomains& serverDomains;
  const std::vector<std::string>& systemDNS;  // the router's resolvers, not empty
  std::string proxyTarget;                    // the exit of the proxied DNS servers
  int32_t dnsPort = 0;
  std::string cnClientSubnet;  // cn_dns_ecs as configured
};

// The section apart from the nodes' server names: each of these that
// "nameserver-policy" does not list already goes to the domestic resolvers.
struct DnsSectionParts {
  nlohmann::json tree;
  std::vector<std::string> serverNameResolvers;
};
DnsSectionParts buildDnsSectionParts(const DnsSectionInputs& in);

// Writes the value of the "dns" key (the lines after "dns: ") at depth 1.
void writeDnsSection(YamlStream& out, const DnsSectionParts& parts, const ServerDomains& serverDomains);

// The whole section as a value.
nlohmann::json buildDnsSection(const DnsSectionInputs& in);

// Every resolver without a "#" gets "#<target>": mihomo then reaches it
// through that proxy.
std::vector<std::string> appendDNSProxyParam(const std::vector<std::string>& resolvers, std::string_view target);

// The subnet in network form ("203.0.113.0/24") when it is a CIDR of a
// public unicast address; none otherwise.
std::optional<std::string> publicClientSubnet(std::string_view cidr);

// Points "geosite:cn" at the China profile resolvers with the subnet hint,
// and the foreign names at the proxied resolvers. Does nothing without a
// hint or a proxy exit; logs a hint that is not a public subnet.
void applyCNProxyDNSProfile(nlohmann::json& policy, const std::string& target, std::string_view cnClientSubnet,
                            const std::vector<std::string>& foreignResolvers,
                            const std::vector<std::string>& foreignNames, const ServerDomains& serverDomains);

}  // namespace korb::mihomo
