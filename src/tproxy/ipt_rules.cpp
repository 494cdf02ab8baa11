#include "tproxy/ipt_rules.h"

#include "base/strf.h"

namespace korb {

namespace {

using firewall::Ports;

// The names of one family's tool and chains.
struct Family {
  const char* tool;
  const char* tcp;
  const char* dns;
  const char* udp;
};

constexpr Family kIPv4{"iptables", "TD_TCP", "TD_DNS", "TD_UDP"};
constexpr Family kIPv6{"ip6tables", "TD_TCP6", "TD_DNS6", "TD_UDP6"};

// The PREROUTING interfaces the clean-up removes jumps for: every name the
// LAN detection can give.
constexpr const char* kLANNames[] = {"br-lan", "lan"};

Argv cmd(const Family& f, const char* table, std::initializer_list<std::string> words) {
  Argv a{f.tool, "-t", table};
  a.insert(a.end(), words);
  return a;
}

// Appends the four selection rules of one selector (empty: every source).
void selectionRules(std::vector<Argv>& out, const Family& f, const Argv& selector, const Ports& p) {
  auto rule = [&](const char* table, const char* chain, std::initializer_list<std::string> tail) {
    Argv a = cmd(f, table, {"-A", chain});
    a.insert(a.end(), selector.begin(), selector.end());
    a.insert(a.end(), tail);
    out.push_back(std::move(a));
  };
  const std::string dns = std::to_string(p.dns);
  rule("nat", f.dns, {"-p", "udp", "--dport", "53", "-j", "REDIRECT", "--to-ports", dns});
  rule("nat", f.dns, {"-p", "tcp", "--dport", "53", "-j", "REDIRECT", "--to-ports", dns});
  rule("nat", f.tcp, {"-p", "tcp", "-j", "REDIRECT", "--to-ports", std::to_string(p.tcp)});
  rule("mangle", f.udp,
       {"-p", "udp", "-j", "TPROXY", "--on-port", std::to_string(p.udp), "--tproxy-mark",
        strf("0x%x/0x%x", firewall::kTProxyMark, firewall::kTProxyMark)});
}

// The selectors of one family: none for the global selection, else per item
// its MACs, or its addresses of the family.
std::vector<Argv> selectors(const GroupSelection& sel, bool ipv6) {
  if (sel.global()) return {Argv{}};
  std::vector<Argv> out;
  for (const auto& item : sel.items) {
    if (!item.macs.empty()) {
      for (const auto& mac : item.macs) out.push_back({"-m", "mac", "--mac-source", mac});
      continue;
    }
    for (const auto& ip : item.ips) {
      if ((ip.find(':') != std::string::npos) == ipv6) out.push_back({"-s", ip});
    }
  }
  return out;
}

void jumps(std::vector<Argv>& out, const Family& f, const std::vector<std::string>& lan) {
  if (lan.empty()) {
    out.push_back(cmd(f, "nat", {"-A", "PREROUTING", "-j", f.dns}));
    out.push_back(cmd(f, "nat", {"-A", "PREROUTING", "-j", f.tcp}));
    out.push_back(cmd(f, "mangle", {"-A", "PREROUTING", "-j", f.udp}));
    return;
  }
  for (const auto& i : lan) {
    out.push_back(cmd(f, "nat", {"-A", "PREROUTING", "-i", i, "-j", f.dns}));
    out.push_back(cmd(f, "nat", {"-A", "PREROUTING", "-i", i, "-j", f.tcp}));
    out.push_back(cmd(f, "mangle", {"-A", "PREROUTING", "-i", i, "-j", f.udp}));
  }
}

}  // namespace

std::vector<Argv> iptIPv4Commands(const GroupSelection& sel, const Ports& ports,
                                  const std::vector<std::string>& lanInterfaces) {
  const Family& f = kIPv4;
  const std::string bypass = strf("0x%x", firewall::kBypassMark);
  const std::string relay = strf("0x%x", firewall::kLanRelayMark);
  std::vector<Argv> out;
  out.push_back(cmd(f, "nat", {"-N", f.tcp}));
  out.push_back(cmd(f, "nat", {"-N", f.dns}));
  out.push_back(cmd(f, "mangle", {"-N", f.udp}));
  for (const char* d : firewall::kReservedIPv4) out.push_back(cmd(f, "nat", {"-A", f.tcp, "-d", d, "-j", "RETURN"}));
  out.push_back(cmd(f, "nat", {"-A", f.tcp, "-m", "mark", "--mark", bypass, "-j", "RETURN"}));
  out.push_back(cmd(f, "nat", {"-A", f.tcp, "-m", "mark", "--mark", relay, "-j", "RETURN"}));
  out.push_back(cmd(f, "nat", {"-A", f.dns, "-m", "mark", "--mark", bypass, "-j", "RETURN"}));
  out.push_back(cmd(f, "nat", {"-A", f.dns, "-m", "mark", "--mark", relay, "-j", "RETURN"}));
  for (const char* d : firewall::kReservedIPv4) out.push_back(cmd(f, "mangle", {"-A", f.udp, "-d", d, "-j", "RETURN"}));
  out.push_back(cmd(f, "mangle", {"-A", f.udp, "-m", "mark", "--mark", bypass, "-j", "RETURN"}));
  out.push_back(cmd(f, "mangle", {"-A", f.udp, "-m", "mark", "--mark", relay, "-j", "RETURN"}));
  out.push_back(cmd(f, "mangle", {"-A", f.udp, "-p", "udp", "--dport", "53", "-j", "RETURN"}));
  for (const auto& s : selectors(sel, false)) selectionRules(out, f, s, ports);
  jumps(out, f, lanInterfaces);
  return out;
}

std::vector<Argv> iptIPv6Commands(const GroupSelection& sel, const Ports& ports,
                                  const std::vector<std::string>& lanInterfaces) {
  const Family& f = kIPv6;
  const std::string bypass = strf("0x%x", firewall::kBypassMark);
  const std::string relay = strf("0x%x", firewall::kLanRelayMark);
  std::vector<Argv> out;
  out.push_back(cmd(f, "nat", {"-N", f.tcp}));
  out.push_back(cmd(f, "nat", {"-N", f.dns}));
  out.push_back(cmd(f, "mangle", {"-N", f.udp}));
  for (const char* d : firewall::kReservedIPv6) {
    out.push_back(cmd(f, "nat", {"-A", f.tcp, "-d", d, "-j", "RETURN"}));
    out.push_back(cmd(f, "mangle", {"-A", f.udp, "-d", d, "-j", "RETURN"}));
  }
  out.push_back(cmd(f, "nat", {"-A", f.tcp, "-m", "mark", "--mark", bypass, "-j", "RETURN"}));
  out.push_back(cmd(f, "nat", {"-A", f.tcp, "-m", "mark", "--mark", relay, "-j", "RETURN"}));
  out.push_back(cmd(f, "nat", {"-A", f.dns, "-m", "mark", "--mark", bypass, "-j", "RETURN"}));
  out.push_back(cmd(f, "nat", {"-A", f.dns, "-m", "mark", "--mark", relay, "-j", "RETURN"}));
  out.push_back(cmd(f, "mangle", {"-A", f.udp, "-m", "mark", "--mark", bypass, "-j", "RETURN"}));
  out.push_back(cmd(f, "mangle", {"-A", f.udp, "-m", "mark", "--mark", relay, "-j", "RETURN"}));
  out.push_back(cmd(f, "mangle", {"-A", f.udp, "-p", "udp", "--dport", "53", "-j", "RETURN"}));
  for (const auto& s : selectors(sel, true)) selectionRules(out, f, s, ports);
  jumps(out, f, lanInterfaces);
  return out;
}

std::vector<std::string> iptCleanupScripts(bool ipv6) {
  const Family& f = ipv6 ? kIPv6 : kIPv4;
  std::vector<std::string> out;
  out.push_back(strf("%s -t nat -D PREROUTING -j %s 2>/dev/null", f.tool, f.dns));
  out.push_back(strf("%s -t nat -D PREROUTING -j %s 2>/dev/null", f.tool, f.tcp));
  out.push_back(strf("%s -t mangle -D PREROUTING -j %s 2>/dev/null", f.tool, f.udp));
  for (const char* i : kLANNames) {
    out.push_back(strf("%s -t nat -D PREROUTING -i %s -j %s 2>/dev/null", f.tool, i, f.dns));
    out.push_back(strf("%s -t nat -D PREROUTING -i %s -j %s 2>/dev/null", f.tool, i, f.tcp));
    out.push_back(strf("%s -t mangle -D PREROUTING -i %s -j %s 2>/dev/null", f.tool, i, f.udp));
  }
  out.push_back(strf("%s -t nat -F %s 2>/dev/null", f.tool, f.dns));
  out.push_back(strf("%s -t nat -X %s 2>/dev/null", f.tool, f.dns));
  out.push_back(strf("%s -t nat -F %s 2>/dev/null", f.tool, f.tcp));
  out.push_back(strf("%s -t nat -X %s 2>/dev/null", f.tool, f.tcp));
  out.push_back(strf("%s -t mangle -F %s 2>/dev/null", f.tool, f.udp));
  out.push_back(strf("%s -t mangle -X %s 2>/dev/null", f.tool, f.udp));
  return out;
}

std::string iptCleanupIfPresent(bool ipv6) {
  const Family& f = ipv6 ? kIPv6 : kIPv4;
  std::string script =
      strf("if { %s -t nat -S 2>/dev/null; %s -t mangle -S 2>/dev/null; } | grep -q -e ' %s' -e ' %s' -e ' %s'; then\n",
           f.tool, f.tool, f.tcp, f.dns, f.udp);
  for (const auto& line : iptCleanupScripts(ipv6)) script += "  " + line + "\n";
  return script + "fi";
}

std::string commandText(const Argv& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace korb
