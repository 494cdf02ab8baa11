/*
 * Collects the ports Xray takes, counting two for the transparent proxy: tproxyPort and the one
 * after it.
 */
#include "xray/xray_ports.h"

#include "core/app/config.h"
#include "core/engine/internal_proxy.h"
#include "xray/xray_config.h"

namespace korb {

std::vector<int64_t> xrayReservedPorts(const Config& cfg) {
  return {cfg.xray.tproxyPort, int64_t{cfg.xray.tproxyPort} + 1, cfg.xray.dnsPort, kXrayStatsPort, kInternalProxyPort};
}

}  // namespace korb
