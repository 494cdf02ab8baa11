#include "tproxy/firewall_contract.h"

namespace korb::firewall {

namespace {

bool isPort(int32_t p) { return p >= 1 && p <= 65535; }

}  // namespace

Result<Ports> activePorts(const Config& cfg) {
  const int32_t tcp = cfg.ActiveTCPProxyPort();
  // The UDP port is the next one; a TCP port at the top of the range has
  // none (and adding one there must not overflow).
  const int32_t udp = isPort(tcp) && tcp < 65535 ? tcp + 1 : 0;
  Ports p{tcp, udp, cfg.ActiveDNSPort()};
  for (int32_t port : {p.tcp, p.udp, p.dns}) {
    if (!isPort(port)) return fail(errorf("透明代理端口无效: %d", port));
  }
  return p;
}

}  // namespace korb::firewall
