#include "mihomo/clash_manager.h"

namespace korb {

std::vector<NodeTraffic> ClashManager::GetTrafficStats(const std::vector<ProxyNode>& nodes) {
  std::vector<NodeTraffic> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(NodeTraffic{n.outboundTag, 0, 0, 0});
  return out;
}

bool ClashManager::IsRunning() { return engine_.isRunning(); }

void ClashManager::SetHTTPProxy(std::optional<HttpProxy> setting) {
  std::lock_guard lk(httpProxyMu_);
  httpProxy_ = std::move(setting);
}

Status ClashManager::StartWithRetry(const std::vector<ProxyNode>&, const Policy*, const std::vector<DeviceGroup>&,
                                    const PolicyMap&, const std::vector<NodeGroup>&, const CallContext&) {
  Stop();
  return fail("启动 mihomo 失败: mihomo 适配器尚未实现");
}

void ClashManager::Stop() {
  engine_.stop();
  std::lock_guard lk(connStatsMu_);
  connStats_.clear();
}

NodeTestResult ClashManager::TestNode(const ProxyNode&, const std::vector<ProxyNode>&) { return {"fail", "", 0}; }

std::string ClashManager::LastExitReason() { return engine_.lastExitReason(); }

}  // namespace korb
