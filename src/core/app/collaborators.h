// What the App asks of the subsystems above the core, declared here so the
// core never includes them: the composition root plugs each subsystem's
// implementation into AppDeps.
#pragma once

#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/engine/kernel.h"
#include "core/store/records.h"

namespace korb {

class App;

// The lists an apply hands the engine once subscription sources are
// expanded.
struct ExpandedOutbounds {
  std::vector<ProxyNode> nodes;
  std::vector<DeviceGroup> groups;
  std::vector<NodeGroup> nodeGroups;
};

// The largest IDs the store holds, disabled records included. Runtime IDs
// count on from these as well as from the lists an apply passes, so no
// stored reference (a disabled node's chain hop, a node group's member) can
// ever name a runtime node or group.
struct StoredIdFloor {
  int32_t nodeId = 0;
  int32_t nodeGroupId = 0;
};

// The subscription and center-service work: the runtime expansion of the
// sources that device groups name as their exit, and the two loops of the
// service that belong to it.
class SubscriptionService {
 public:
  virtual ~SubscriptionService() = default;
  // Copies of the lists with every source that a group names expanded into
  // what the engine needs; the lists, the sources and the floor come from
  // one snapshot of the store. Fails, with nothing returned, when a group
  // names a source that does not exist or a source that has no usable node.
  virtual Result<ExpandedOutbounds> expandOutbounds(std::vector<ProxyNode> nodes, std::vector<DeviceGroup> groups,
                                                    std::vector<NodeGroup> nodeGroups,
                                                    const std::vector<SubSource>& sources,
                                                    StoredIdFloor floor) const = 0;
  // Both run until stop fires; app is the application that runs them.
  virtual void runDeviceReportLoop(App& app, const StopSignal& stop) = 0;
  virtual void runSubscriptionRefreshLoop(App& app, const StopSignal& stop) = 0;
};

// The network-sharing manager as the App sees it: started with the API,
// closed first at shut-down.
class SharingService {
 public:
  virtual ~SharingService() = default;
  virtual void Start() = 0;
  // Runs once; later calls return at once.
  virtual void Close() = 0;
};

// The engines' geodata files, refreshed by the monthly check.
class GeoDataService {
 public:
  virtual ~GeoDataService() = default;
  // True when a file was replaced, so a running engine must restart to load
  // it. Returns early when ctx ends (shut-down).
  virtual bool updateGeoData(const CallContext& ctx) = 0;
};

}  // namespace korb
