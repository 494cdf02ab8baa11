/*
 * Gathers the ports already spoken for and tests a proposed LAN proxy listener against them; the
 * first check that fails supplies the error text.
 */
#include "api/lan_proxy_ports.h"

#include <algorithm>

#include "base/net_addr.h"
#include "base/strf.h"

namespace korb {

std::vector<int64_t> serviceOwnPorts(const EngineRegistry& engines, const Config& cfg) {
  const int64_t api = cfg.apiPort;
  std::vector<int64_t> ports = {api, api + 1};
  for (const EngineDescriptor& d : engines.descriptors()) {
    if (!d.reservedPorts) continue;
    auto more = d.reservedPorts(cfg);
    ports.insert(ports.end(), more.begin(), more.end());
  }
  // An apiPort of 0 puts 0 and 1 in the list, and only the 0 goes here.
  std::erase_if(ports, [](int64_t p) { return p <= 0; });
  return ports;
}

Status checkLanProxyListener(const EngineRegistry& engines, const Config& cfg, const std::string& listenAddr,
                             int64_t port) {
  if (port < 1024 || port > 65535) return fail("端口范围 1024-65535");
  if (!isIPAddress(listenAddr)) return fail(strf("监听地址必须是 IP 地址: %s", listenAddr));
  // Tested ahead of the general list so that this clash, while that engine is active, gets the
  // answer that suggests a port.
  if (cfg.ActiveEngine() == "clash" && port == cfg.clash.mixedPort) {
    return fail(strf("端口 %d 是 Mihomo 内部代理端口，请使用其他端口（建议 %d）", port, kDefaultLanProxyPort));
  }
  const auto own = serviceOwnPorts(engines, cfg);
  if (std::find(own.begin(), own.end(), port) != own.end()) return fail(strf("端口 %d 已被系统占用", port));
  return {};
}

}  // namespace korb
