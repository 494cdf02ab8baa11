// Lends the router's internet exit to the owner's self-hosted servers. Only
// its life cycle exists so far: the workers come with the sharing subsystem.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "core/app/collaborators.h"
#include "core/system/system.h"

namespace korb {

class NetworkSharingManager : public SharingService {
 public:
  explicit NetworkSharingManager(const SystemInfo& info);
  ~NetworkSharingManager() override;

  const std::string& deviceName() const { return deviceName_; }
  const std::string& identitySource() const { return identitySource_; }

  // Starts the refresh loop; nothing to refresh until sharing is configured.
  void Start() override;
  // Runs once: stops the manager; later calls return at once.
  void Close() override;
  bool closed() const { return closed_.load(); }

 private:
  std::string deviceName_;
  std::string identitySource_;  // the MAC the device identity derives from, empty: machine identifier
  StopSignal stop_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
};

}  // namespace korb
