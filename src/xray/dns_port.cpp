/*
 * Probes UDP only and touches the shared settings just when the configured port is taken: with
 * 5353 held and 5354 free, 5354 is stored.
 */
#include "xray/dns_port.h"

#include "core/system/logger.h"
#include "core/system/port_probe.h"

namespace korb {

void resolveDNSPort(SharedConfig& cfg) {
  const int64_t base = cfg.get()->xray.dnsPort;
  for (int64_t i = 0; i < 10; ++i) {
    if (!udpPortFree(base + i)) continue;
    if (i == 0) return;
    KLOG("[DNS] 端口 %d 被占用，自动切换到 %d", base, base + i);
    cfg.update([&](Config& c) { c.xray.dnsPort = static_cast<int32_t>(base + i); });
    return;
  }
  KLOG("[DNS] 警告：端口 %d-%d 均被占用，使用默认端口 %d", base, base + 9, base);
}

}  // namespace korb
