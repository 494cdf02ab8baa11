#include "network_sharing/network_sharing.h"

namespace korb {

NetworkSharingManager::NetworkSharingManager(const SystemInfo& info) {
  deviceName_ = info.name.empty() ? getHostname() : info.name;
  if (!info.mac.empty() && info.mac != "00:00:00:00:00:00") identitySource_ = info.mac;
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
