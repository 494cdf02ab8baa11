#include "core/system/system_dns.h"

#include <string_view>

#include "base/files.h"
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/system/logger.h"

namespace korb {

namespace {

// The resolvers the network scripts write for the WAN connection come
// first; /etc/resolv.conf usually points at the router's own dnsmasq.
constexpr const char* kResolverFiles[] = {
    "/tmp/resolv.conf.d/resolv.conf.auto",
    "/tmp/resolv.conf.auto",
    "/etc/resolv.conf",
};

std::vector<std::string> nameservers(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    if (line.starts_with("nameserver ")) {
      std::string_view addr = trimSpace(line.substr(11));
      // A loopback resolver is the router itself, which forwards to us.
      if (!addr.empty() && !addr.starts_with("127.") && addr.find("::1") == std::string_view::npos) {
        out.emplace_back(addr);
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> getSystemDNS(const Env& env) {
  for (const char* file : kResolverFiles) {
    auto text = readFile(env.fixed(file));
    if (!text) continue;
    auto servers = nameservers(*text);
    if (servers.empty()) continue;
    KLOG("[DNS] 从 %s 读取到运营商DNS: %v", file, servers);
    return servers;
  }
  KLOG("[DNS] 未找到系统DNS，使用 119.29.29.29 和 223.5.5.5");
  return {"119.29.29.29", "223.5.5.5"};
}

}  // namespace korb
