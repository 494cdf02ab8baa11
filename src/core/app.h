// The service object: owns the configuration, the router's identity and the
// long-lived parts of the service, runs the service and stops it once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/logger.h"
#include "core/system_info.h"
#include "subscriptions/center_client.h"
#include "tproxy/transparent_proxy.h"

namespace korb {

class NetworkSharingManager;

struct AppParts {
  Config* cfg = nullptr;
  std::string configPath;
  SystemInfo sysInfo;
  std::shared_ptr<CenterClient> center;
  std::shared_ptr<TransparentProxy> proxy;
  Logger* logger = nullptr;
};

class App {
 public:
  explicit App(AppParts parts);
  ~App();

  Config& cfg() { return *parts_.cfg; }
  const std::string& configPath() const { return parts_.configPath; }
  const SystemInfo& sysInfo() const { return parts_.sysInfo; }
  Logger* logger() const { return parts_.logger; }

  // Set once by the API server at start-up.
  NetworkSharingManager* sharing() const { return sharing_.get(); }
  void setSharing(std::shared_ptr<NetworkSharingManager> s) { sharing_ = std::move(s); }

  // The application task: logs the device information, then starts the
  // services.
  void Run();
  // Stops everything, at most once; closes the log last.
  void stopServices();
  bool shuttingDown() const { return shuttingDown_.load(); }

 private:
  AppParts parts_;
  std::shared_ptr<NetworkSharingManager> sharing_;
  std::atomic<bool> shuttingDown_{false};
  std::once_flag stopOnce_;
};

}  // namespace korb
