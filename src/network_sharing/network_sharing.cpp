#include "network_sharing/network_sharing.h"

namespace korb {

NetworkSharingManager::NetworkSharingManager(const SystemInfo& info) {
  deviceName_ = info.Name.empty() ? getHostname() : info.Name;
  if (!info.MAC.empty() && info.MAC != "00:00:00:00:00:00") identitySource_ = info.MAC;
}

NetworkSharingManager::~NetworkSharingManager() { Close(); }

void NetworkSharingManager::Start() {}

void NetworkSharingManager::Close() {
  std::call_once(closeOnce_, [this] {
    stop_.stop();
    closed_.store(true);
  });
}

}  // namespace korb
