/*
 * Settles the DNS port, prepares the asset files and writes the engine's document from one
 * snapshot of the settings. Trouble with the geodata costs only a log line and the clean-up of old
 * files. A failed write ends the run before the refused addresses are published, the summary is
 * logged or the caller's outputs are filled.
 */
#include "mihomo/generate_config.h"

#include "base/files.h"
#include "base/strf.h"
#include "core/engine/engine_config_file.h"
#include "core/system/logger.h"
#include "core/system/own_addresses.h"
#include "core/system/port_probe.h"

namespace korb::mihomo {

bool isPortAvailable(int64_t port) { return tcpLoopbackPortFree(port) && udpPortFree(port); }

void resolveDNSPort(SharedConfig& cfg) {
  const int64_t base = cfg.get()->clash.dnsPort;
  // With base 5353 taken and 5354 free, i = 1 stores 5354 and returns. A free base returns at i =
  // 0 without touching the settings.
  for (int64_t i = 0; i < 10; ++i) {
    if (!isPortAvailable(base + i)) continue;
    if (i > 0) {
      KLOG("[Mihomo] DNS 端口 %d 被占用，切换到 %d", base, base + i);
      cfg.update([&](Config& c) { c.clash.dnsPort = static_cast<int32_t>(base + i); });
    }
    return;
  }
}

Status GenerateConfig(const Env& env, SharedConfig& settings, const MihomoInputs& in,
                      const GeoDataEnsurer& ensureGeoData, std::vector<std::string>* lostExitsOut,
                      std::vector<uint32_t>* entryNodes) {
  resolveDNSPort(settings);
  // Taken after the port move, so that the document carries the port just chosen; later changes to
  // the settings do not reach this run.
  const std::shared_ptr<const Config> snapshot = settings.get();
  const Config& cfg = *snapshot;
  if (auto st = prepareMihomoGeoData(env, ensureGeoData); !st) {
    KLOG("[Mihomo] 准备 GeoData 失败，将依赖 geox-url 自动下载: %v", st.error());
  } else {
    cleanupLegacyMihomoGeoData(env, dirName(cfg.clash.configPath));
  }

  auto written = writeEngineConfig(env.fixed(cfg.clash.configPath), "写入 mihomo 配置失败",
                                   [&](const DocumentSink& sink) { return writeConfigDocument(env, cfg, in, sink); });
  if (!written) return fail(written.error());
  refusedOwnAddresses().set(written->refusedOwnAddresses);
  const int usedNodes = written->usedNodes;
  std::vector<std::string>& lostExits = written->lostExits;

  std::string summary = strf("[Mihomo] 配置已生成: %s (使用 %d/%d 节点, %d设备组)", cfg.clash.configPath, usedNodes,
                             static_cast<int>(in.nodes.size()), static_cast<int>(in.groups.size()));
  // Whoever reads only this line must still learn that traffic does not go
  // where it was sent.
  if (!lostExits.empty()) summary += "，" + lostExitsText(lostExits);
  KLOG("%s", summary);
  // Moved out only now, because the summary above still reads the list.
  if (lostExitsOut) *lostExitsOut = std::move(lostExits);
  if (entryNodes) *entryNodes = std::move(written->entryNodes);
  return {};
}

}  // namespace korb::mihomo
