// The split resolver of the Xray configuration: domestic and private names
// through the router's upstream resolvers, foreign names through public
// DNS-over-HTTPS servers reached through the proxy.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "core/policy/dns_names.h"
#include "core/policy/dns_policy.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"
#include "xray/xray_routing.h"

namespace korb {

// The outbound or balancer that carries queries to the proxied resolvers:
// the exit of the first all-devices group that names a usable one, else of
// the first group that does, else the default exit.
RuleTarget resolveXrayDNSProxyTarget(const std::vector<const DeviceGroup*>& groups, const XrayExitResolver& exits);

// Writes the "dns" object. systemDNS must not be empty.
void writeDnsSection(jsonf::TextWriter& w, const DnsPolicyScope& scope, const ServerDomains& serverDomains,
                     const std::vector<std::string>& systemDNS);
// The same object as a value.
nlohmann::json buildDnsSection(const DnsPolicyScope& scope, const ServerDomains& serverDomains,
                               const std::vector<std::string>& systemDNS);

}  // namespace korb
