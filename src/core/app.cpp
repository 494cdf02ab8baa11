/*
 * Logs the device information on Run, and shuts the service down once, however often stopServices
 * is called.
 */
#include "core/app.h"

#include "network_sharing/network_sharing.h"

namespace korb {

App::App(AppParts parts) : parts_(std::move(parts)) {}

App::~App() = default;

void App::Run() { LogDeviceInfo(parts_.sysInfo); }

void App::stopServices() {
  std::call_once(stopOnce_, [this] {
    // Set first, so shuttingDown() is already true while the parts close.
    shuttingDown_.store(true);
    if (sharing_) sharing_->Close();
    KLOG("所有服务已停止");
    if (parts_.logger) parts_.logger->Close();
  });
}

}  // namespace korb
