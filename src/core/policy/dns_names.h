// Which names the engine's DNS section sends to which resolvers. Both
// engine adapters split names the same way: domestic and private names to
// the router's resolvers, foreign names to public resolvers behind the
// proxy, steered further by the policies' dns_mode rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/dns_policy.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"

namespace korb {

struct DnsDomains {
  std::vector<std::string> cn;       // resolved by the domestic resolvers
  std::vector<std::string> foreign;  // resolved by the proxied resolvers
};

// The domains that the rules' dns_mode steers, in rule order (repeats kept):
// geosite values as "geosite:<name>", domain values as written. Null
// entries are skipped.
DnsDomains collectDnsDomains(const std::vector<const Policy*>& policies);

struct DnsNameKeys {
  DnsDomains domains;  // what the policies in scope asked for
  // Names for the domestic resolvers, each once, before the nodes' server
  // names (forEachDirectName gives them all).
  std::vector<std::string> direct;
  std::vector<std::string> proxied;  // names for the proxied resolvers; empty when all public traffic is proxied
};

// The two name lists of a scope: "geosite:cn", "geosite:private" and the cn
// names (only "geosite:private" when every public name goes through the
// proxy); "geosite:geolocation-!cn" and the foreign names.
DnsNameKeys dnsNameKeys(const DnsPolicyScope& scope);

// Every name for the domestic resolvers, each once: the keys' direct names,
// then the server names they do not hold already.
void forEachDirectName(const DnsNameKeys& keys, const ServerDomains& serverDomains,
                       const std::function<void(std::string_view)>& f);

}  // namespace korb
