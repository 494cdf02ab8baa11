/*
 * Chooses the resolvers for each kind of name and writes the DNS section from them. The parts are
 * built first as a JSON tree; the proxies' server names are merged into the policy only while the
 * text is written, or added to the tree when the section is wanted as one value. Whether the scope
 * has unmatched traffic decides the layout: with it the foreign resolvers, tagged with the exit,
 * are the nameservers; without it the domestic ones are, and the foreign ones serve as fallback.
 */
#include "mihomo/dns_section.h"

#include <algorithm>
#include <cstring>

#include "base/ip_addr.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/policy/dns_names.h"
#include "core/system/logger.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

bool holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether a client subnet hint may be handed to the public resolvers: an
// address that routes on the internet, not one of the private, loopback,
// link-local, multicast or unspecified ranges.
bool globalPublicUnicast(const IPAddr& ip) {
  const uint8_t* a = ip.bytes.data();
  if (ip.v4) {
    // An IPv4 address sits in the last four of the 16 bytes.
    a += 12;
    const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
    if (v == 0 || v == 0xffffffffu) return false;  // unspecified, limited broadcast
    if (a[0] == 127) return false;                 // loopback
    if (a[0] >= 224 && a[0] <= 239) return false;  // multicast
    if (a[0] == 169 && a[1] == 254) return false;  // link-local
    if (a[0] == 10) return false;                  // private
    // The mask covers second bytes 16 to 31: 20 is 0x14, and 0x14 & 0xf0 is 16.
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    return true;
  }
  static const uint8_t kZero[16] = {};
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kZero, 16) == 0 || std::memcmp(a, kLoopback, 16) == 0) return false;
  if (a[0] == 0xff) return false;                           // multicast
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  // Dropping the lowest bit matches both 0xfc and 0xfd as first byte.
  if ((a[0] & 0xfe) == 0xfc) return false;                  // unique local (private)
  return true;
}

}  // namespace

// Tags each resolver with the exit its queries take: "r" with target "hk" becomes "r#hk". One that
// already has a '#' keeps its own parameters.
std::vector<std::string> appendDNSProxyParam(const std::vector<std::string>& resolvers, std::string_view target) {
  std::vector<std::string> out;
  out.reserve(resolvers.size());
  for (const auto& r : resolvers) {
    out.push_back(r.find('#') == std::string::npos ? r + "#" + std::string(target) : r);
  }
  return out;
}

std::optional<std::string> publicClientSubnet(std::string_view cidr) {
  auto p = parseIPPrefix(cidr);
  if (!p || !globalPublicUnicast(p->addr)) return std::nullopt;
  // Only the network part goes into the hint: with a /24 prefix the last byte is written as 0.
  return strf("%s/%d", ipAddrText(p->masked(), false), p->bits);
}

// Overrides policy entries so that Chinese names are looked up through the exit with a client
// subnet hint. Without a hint, a valid public subnet or a real proxy exit, the policy stays as it
// was.
void applyCNProxyDNSProfile(json& policy, const std::string& target, std::string_view cnClientSubnet,
                            const std::vector<std::string>& foreignResolvers,
                            const std::vector<std::string>& foreignNames, const ServerDomains& serverDomains) {
  const std::string_view hint = trimSpace(cnClientSubnet);
  if (hint.empty()) return;
  if (target.empty() || equalFoldASCII(target, "DIRECT") || equalFoldASCII(target, "REJECT")) return;
  auto subnet = publicClientSubnet(hint);
  if (!subnet) {
    KLOG("[DNS] 忽略不合法或非公网的CN DNS区域提示");
    return;
  }
  std::vector<std::string> profile(std::begin(kCNProfileResolvers), std::end(kCNProfileResolvers));
  profile = appendDNSProxyParam(profile, target);
  // The '&' continues the parameters that '#' opened, so the exit must be appended before this:
  // "r#hk" becomes "r#hk&ecs=...&ecs-override=true".
  for (auto& r : profile) r += "&ecs=" + *subnet + "&ecs-override=true";
  policy["geosite:cn"] = std::move(profile);
  for (const auto& name : foreignNames) {
    // A server name given an entry here would keep it when the section is written, and the proxy's
    // own address would then be looked up through the proxy.
    if (name == "geosite:private" || serverDomains.contains(name)) continue;
    policy[name] = foreignResolvers;
  }
}

DnsSectionParts buildDnsSectionParts(const DnsSectionInputs& in) {
  std::vector<std::string> domestic = in.systemDNS;
  if (domestic.empty()) domestic.assign(std::begin(kDomesticResolvers), std::end(kDomesticResolvers));
  // Built-in resolvers follow the router's own, and those already listed are not added twice.
  for (const char* r : kDomesticResolvers) {
    if (!holds(domestic, r)) domestic.emplace_back(r);
  }

  const bool unmatched = in.scope.unmatched;
  const DnsNameKeys keys = dnsNameKeys(in.scope);

  std::string target = in.proxyTarget;
  // Traffic that no rule matches is meant for the proxy: its names must not
  // be looked up in the clear when there is no exit to carry the queries.
  if (unmatched && (target.empty() || equalFoldASCII(target, "DIRECT"))) target = "REJECT";
  std::vector<std::string> foreign(std::begin(kForeignResolvers), std::end(kForeignResolvers));
  // REJECT is appended like an exit, so the foreign lookups are refused instead of going out
  // directly. Only an empty or DIRECT target leaves the resolvers untagged.
  if (!target.empty() && target != "DIRECT") foreign = appendDNSProxyParam(foreign, target);

  // The server names join the direct names when the section is written.
  json policy = json::object();
  for (const auto& key : keys.direct) policy[key] = domestic;
  // Runs second, so a key found in both lists ends up with the foreign resolvers.
  for (const auto& key : keys.proxied) policy[key] = foreign;
  if (unmatched) {
    applyCNProxyDNSProfile(policy, target, in.cnClientSubnet, foreign, keys.domains.foreign, in.serverDomains);
  }

  const std::vector<std::string>& nameservers = unmatched ? foreign : domestic;
  json dns = {
      {"enable", true},
      {"listen", strf("0.0.0.0:%d", in.dnsPort)},
      {"ipv6", false},
      {"enhanced-mode", "redir-host"},
      {"default-nameserver", domestic},
      {"proxy-server-nameserver", domestic},
      {"nameserver", nameservers},
      {"nameserver-policy", std::move(policy)},
      {"direct-nameserver", nameservers},
      {"direct-nameserver-follow-policy", true},
  };
  // The domestic resolvers are asked here, and the filter says when the foreign answer is used
  // instead: for an address outside CN or in the listed ranges, or for a name in the listed
  // geosite.
  if (!unmatched) {
    dns["fallback"] = foreign;
    dns["fallback-filter"] = {{"geoip", true},
                              {"geoip-code", "CN"},
                              {"geosite", json::array({"geolocation-!cn"})},
                              {"ipcidr", json::array({"240.0.0.0/4", "0.0.0.0/32"})}};
  }
  return {std::move(dns), std::move(domestic)};
}

namespace {

// The lines of "nameserver-policy" at depth 2: the policy's own names and
// the server names it lacks, in ascending order; each of the latter gets
// the same value, written once into resolvers.
void writeNameserverPolicy(YamlStream& out, const json& policy, const ServerDomains& serverDomains,
                           const std::string& resolvers) {
  out.text += '\n';
  auto own = policy.items().begin();
  const auto ownEnd = policy.items().end();
  size_t i = 0;
  // A merge of two sorted sequences: the JSON object iterates by ascending key, and serverDomains
  // must be in the same order. Policy keys a and c with server names b and c are written as a, b,
  // c.
  while (own != ownEnd || i < serverDomains.size()) {
    const bool takeOwn =
        i == serverDomains.size() || (own != ownEnd && std::string_view(own.key()) <= serverDomains[i]);
    if (takeOwn) {
      // A name on both sides is written once, with the policy's own value; without this step its
      // key would appear twice in the YAML map.
      if (i < serverDomains.size() && own.key() == serverDomains[i]) ++i;
      writeYAMLKey(out.text, own.key(), 2);
      writeYAML(out.text, own.value(), 3, true);
      ++own;
    } else {
      writeYAMLKey(out.text, serverDomains[i], 2);
      out.text += resolvers;
      ++i;
    }
    out.drainIfFull();
  }
}

}  // namespace

void writeDnsSection(YamlStream& out, const DnsSectionParts& parts, const ServerDomains& serverDomains) {
  // Works on a copy, so parts stays intact. The policy is taken out of it because it has a writer
  // of its own below and must not be written with the small entries as well.
  json small = parts.tree;
  const json policy = std::move(small["nameserver-policy"]);
  small.erase("nameserver-policy");
  std::string resolvers;
  writeYAML(resolvers, json(parts.serverNameResolvers), 3, true);
  out.text += '\n';
  writeYAMLMapEntries(out, 1, small,
                      {{"nameserver-policy", [&] { writeNameserverPolicy(out, policy, serverDomains, resolvers); }}});
}

json buildDnsSection(const DnsSectionInputs& in) {
  DnsSectionParts parts = buildDnsSectionParts(in);
  json& policy = parts.tree["nameserver-policy"];
  for (std::string_view name : in.serverDomains) {
    const std::string key(name);
    // The policy's own entry wins, just as in the merge that writes the text.
    if (!policy.contains(key)) policy[key] = parts.serverNameResolvers;
  }
  // A member of a local is not moved implicitly on return; without the move the whole tree would
  // be copied.
  return std::move(parts.tree);
}

}  // namespace korb::mihomo
