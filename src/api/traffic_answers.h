// The parts of the traffic answers that hold a decision of their own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/store/records.h"
#include "core/system/traffic.h"

namespace korb {

struct ConnectedDevices {
  int64_t count = 0;  // -1 when a group covers every device
  bool all = false;
};

// Distinct devices named by the enabled groups' members: a member counts by
// its IP, else by its MAC, and not at all without either.
ConnectedDevices countConnectedDevices(const std::vector<DeviceGroup>& enabledGroups);

// {"history", "tag"} for the newest n samples: one node's per-sample figures
// when tag is set, else the sums of every sample under the tag "all".
nlohmann::ordered_json trafficHistoryAnswer(const TrafficHistory& history, const std::string& tag, int n);

}  // namespace korb
