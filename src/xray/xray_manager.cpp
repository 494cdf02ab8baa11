#include "xray/xray_manager.h"

namespace korb {

std::vector<NodeTraffic> XrayManager::GetTrafficStats(const std::vector<ProxyNode>& nodes) {
  std::vector<NodeTraffic> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(NodeTraffic{n.outboundTag, 0, 0, 0});
  return out;
}

bool XrayManager::IsRunning() {
  std::lock_guard lk(processMu_);
  return isRunning(process_);
}

void XrayManager::SetHTTPProxy(std::optional<HttpProxy> setting) {
  std::lock_guard lk(httpProxyMu_);
  httpProxy_ = std::move(setting);
}

Status XrayManager::StartWithRetry(const std::vector<ProxyNode>&, const Policy*, const std::vector<DeviceGroup>&,
                                   const PolicyMap&, const std::vector<NodeGroup>&) {
  Stop();
  return fail("启动 Xray 失败: Xray 适配器尚未实现");
}

void XrayManager::Stop() {
  std::shared_ptr<EngineProcess> p;
  {
    std::lock_guard lk(processMu_);
    p = std::move(process_);
  }
  stop(p);
}

NodeTestResult XrayManager::TestNode(const ProxyNode&, const std::vector<ProxyNode>&) { return {"fail", "", 0}; }

std::string XrayManager::LastExitReason() {
  std::lock_guard lk(processMu_);
  return exitReason(process_);
}

}  // namespace korb
