#include "mihomo/generate_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/strf.h"
#include "core/system/logger.h"
#include "core/system/port_probe.h"
#include "mihomo/yaml_writer.h"

namespace korb::mihomo {

bool isPortAvailable(int64_t port) { return tcpLoopbackPortFree(port) && udpPortFree(port); }

void resolveDNSPort(Config& cfg) {
  const int64_t base = cfg.clash.dnsPort;
  for (int64_t i = 0; i < 10; ++i) {
    if (!isPortAvailable(base + i)) continue;
    if (i > 0) {
      KLOG("[Mihomo] DNS 端口 %d 被占用，切换到 %d", base, base + i);
      cfg.update([&](Config& c) { c.clash.dnsPort = static_cast<int32_t>(base + i); });
    }
    return;
  }
}

Status GenerateConfig(const Env& env, Config& cfg, const MihomoInputs& in, const GeoDataEnsurer& ensureGeoData,
                      std::vector<std::string>* lostExitsOut) {
  resolveDNSPort(cfg);
  if (auto st = prepareMihomoGeoData(env, ensureGeoData); !st) {
    KLOG("[Mihomo] 准备 GeoData 失败，将依赖 geox-url 自动下载: %v", st.error());
  } else {
    cleanupLegacyMihomoGeoData(env, dirName(cfg.clash.configPath));
  }

  std::string text;
  int usedNodes = 0;
  std::vector<std::string> lostExits;
  {
    // The tree goes before the file is written: only the text stays.
    auto doc = buildConfig(env, cfg, in);
    usedNodes = doc.usedNodes;
    lostExits = std::move(doc.lostExits);
    text = renderYAML(doc.tree);
  }

  const std::string path = env.fixed(cfg.clash.configPath);
  if (auto st = makeDirs(dirName(path), 0755); !st) return st;
  // An earlier file may have been written readable by everyone; narrow it
  // before the new credentials go in (creation mode applies to new files only).
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return fail(errorf("写入 mihomo 配置失败: %w", pathError("chmod", path, errno)));
  }
  if (auto st = writeFile(path, text, 0600); !st) return fail(errorf("写入 mihomo 配置失败: %w", st.error()));

  std::string summary = strf("[Mihomo] 配置已生成: %s (使用 %d/%d 节点, %d设备组)", cfg.clash.configPath, usedNodes,
                             static_cast<int>(in.nodes.size()), static_cast<int>(in.groups.size()));
  // Whoever reads only this line must still learn that traffic does not go
  // where it was sent.
  if (!lostExits.empty()) summary += "，" + lostExitsText(lostExits);
  KLOG("%s", summary);
  if (lostExitsOut) *lostExitsOut = std::move(lostExits);
  return {};
}

}  // namespace korb::mihomo
