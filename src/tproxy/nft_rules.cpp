#include "tproxy/nft_rules.h"

#include "base/strf.h"

namespace korb {

namespace {

using firewall::Ports;

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

std::string reservedIPv4() {
  std::vector<std::string> all(std::begin(firewall::kReservedIPv4), std::end(firewall::kReservedIPv4));
  all.emplace_back(firewall::kBroadcastIPv4);
  return joined(all, ", ");
}

std::string reservedIPv6() {
  return joined({std::begin(firewall::kReservedIPv6), std::end(firewall::kReservedIPv6)}, ", ");
}

// Lines of one rule file, with the file's indentation.
class RuleText {
 public:
  void table(const std::string& line) { text_ += line + "\n"; }
  void chain(const std::string& name, const std::string& hook) {
    text_ += "  chain " + name + " {\n";
    rule(hook);
  }
  void rule(const std::string& line) {
    if (!line.empty()) text_ += "    " + line + "\n";
  }
  void endChain() { text_ += "  }\n"; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The table is created when missing and deleted, then defined: one
// transaction, so a failed load leaves the old table as it was.
void beginTable(RuleText& t, const char* family, const char* name) {
  t.table(strf("table %s %s", family, name));
  t.table(strf("delete table %s %s", family, name));
  t.table(strf("table %s %s {", family, name));
}

// The IPv4 selector of one item, "" when it has no IPv4 source.
std::string ipv4Selector(const GroupItem& item) {
  if (!item.macs.empty()) return strf("ether saddr { %s }", joined(item.macs, ", "));
  std::vector<std::string> v4;
  for (const auto& ip : item.ips) {
    if (ip.find(':') == std::string::npos) v4.push_back(ip);
  }
  if (v4.empty()) return "";
  return strf("ip saddr { %s }", joined(v4, ", "));
}

// "" for the global selection, else each item's selector followed by a
// blank; items without a selector of the family are left out.
std::vector<std::string> selectorPrefixes(const GroupSelection& sel, bool ipv6) {
  if (sel.global()) return {""};
  std::vector<std::string> out;
  for (const auto& item : sel.items) {
    if (ipv6) {
      for (auto& s : nftIPv6GroupSelectors(item)) out.push_back(s + " ");
    } else if (auto s = ipv4Selector(item); !s.empty()) {
      out.push_back(s + " ");
    }
  }
  return out;
}

}  // namespace

std::string nftLANIngressGuard(const std::vector<std::string>& lanInterfaces) {
  if (lanInterfaces.empty()) return "";
  if (lanInterfaces.size() == 1) return strf("iifname != \"%s\" return", lanInterfaces.front());
  std::vector<std::string> quoted;
  for (const auto& i : lanInterfaces) quoted.push_back("\"" + i + "\"");
  return strf("iifname != { %s } return", joined(quoted, ", "));
}

std::vector<std::string> nftIPv6GroupSelectors(const GroupItem& item) {
  if (!item.macs.empty()) return {strf("ether saddr { %s }", joined(item.macs, ", "))};
  std::vector<std::string> out;
  for (const auto& ip : item.ips) {
    if (ip.find(':') != std::string::npos) out.push_back("ip6 saddr " + ip);
  }
  return out;
}

namespace {

// Both families' tables: the same chains, except that IPv6 counts what it
// redirects and has no chain for the router's own traffic.
std::string buildNftRules(const GroupSelection& sel, const Ports& ports, const std::vector<std::string>& lanInterfaces,
                          bool ipv6) {
  const std::string guard = nftLANIngressGuard(lanInterfaces);
  const std::string reserved =
      ipv6 ? strf("ip6 daddr { %s } return", reservedIPv6()) : strf("ip daddr { %s } return", reservedIPv4());
  const std::string bypass = strf("meta mark 0x%08x return", firewall::kBypassMark);
  // The LAN HTTP proxy's direct exit passes like the engines' own traffic.
  const std::string relay = strf("meta mark 0x%08x return", firewall::kLanRelayMark);
  const char* counter = ipv6 ? "counter " : "";
  const auto selectors = selectorPrefixes(sel, ipv6);
  RuleText t;
  beginTable(t, ipv6 ? "ip6" : "ip", ipv6 ? firewall::kTable6 : firewall::kTable4);

  t.chain("prerouting_dns", "type nat hook prerouting priority dstnat - 10; policy accept;");
  t.rule(guard);
  for (const auto& s : selectors) {
    t.rule(strf("%sudp dport 53 %sredirect to :%d", s, counter, ports.dns));
    t.rule(strf("%stcp dport 53 %sredirect to :%d", s, counter, ports.dns));
  }
  t.endChain();

  t.chain("prerouting_nat", "type nat hook prerouting priority dstnat; policy accept;");
  t.rule(guard);
  t.rule(reserved);
  t.rule(bypass);
  t.rule(relay);
  for (const auto& s : selectors) t.rule(strf("%smeta l4proto tcp %sredirect to :%d", s, counter, ports.tcp));
  t.endChain();

  t.chain("prerouting_mangle", "type filter hook prerouting priority mangle; policy accept;");
  t.rule(guard);
  t.rule(reserved);
  t.rule(bypass);
  t.rule(relay);
  t.rule("udp dport 53 return");
  for (const auto& s : selectors) {
    t.rule(strf("%smeta l4proto udp meta mark set 0x%08x %stproxy to :%d accept", s, firewall::kTProxyMark, counter,
                ports.udp));
  }
  t.endChain();

  if (!ipv6) {
    // The router's own traffic is never redirected.
    t.chain("output_mangle", "type route hook output priority mangle; policy accept;");
    t.rule(reserved);
    t.rule(bypass);
    t.rule(relay);
    t.rule("udp dport 53 return");
    t.endChain();
  }
  t.table("}");
  return t.take();
}

}  // namespace

std::string buildNftIPv4Rules(const GroupSelection& sel, const Ports& ports,
                              const std::vector<std::string>& lanInterfaces) {
  return buildNftRules(sel, ports, lanInterfaces, false);
}

std::string buildNftIPv6Rules(const GroupSelection& sel, const Ports& ports,
                              const std::vector<std::string>& lanInterfaces) {
  return buildNftRules(sel, ports, lanInterfaces, true);
}

}  // namespace korb
