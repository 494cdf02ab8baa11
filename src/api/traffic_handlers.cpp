// Read-only answers for the pages' traffic charts and device pickers: the
// traffic since the service started, its recent history, how many devices
// the enabled device groups cover, and the LAN devices the router sees.
#include <httplib.h>

#include <set>

#include "api/api_server.h"
#include "api/json_response.h"
#include "api/query_counts.h"
#include "api/traffic_answers.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "tproxy/openwrt_lan_devices.h"

namespace korb {

// Collects one text key per member in a set, so a device named by two groups counts once: the same
// IP in both plus one member with only a MAC gives 2.
ConnectedDevices countConnectedDevices(const std::vector<DeviceGroup>& enabledGroups) {
  std::set<std::string> keys;
  for (const DeviceGroup& g : enabledGroups) {
    // One group for every device settles the answer, so the keys gathered so far are dropped and
    // no later group is read.
    if (g.allDevices) return {-1, true};
    for (const DeviceGroupMember& m : g.members) {
      if (!m.ip.empty()) {
        keys.insert(m.ip);
      } else if (!m.mac.empty()) {
        keys.insert(m.mac);
      }
    }
  }
  return {static_cast<int64_t>(keys.size()), false};
}

nlohmann::ordered_json trafficHistoryAnswer(const TrafficHistory& history, const std::string& tag, int n) {
  nlohmann::ordered_json list;  // null when empty, as the charts expect
  if (!tag.empty()) {
    // A false result adds nothing, so such a tag gets the same null list as an empty history.
    if (auto entries = history.GetNodeHistory(tag, n)) {
      for (const NodeHistoryEntry& e : *entries) list.push_back(e);
    }
  } else {
    for (const TrafficPoint& p : history.GetRecent(n)) {
      // Gives the sums the entry type of a single node, so both kinds of answer have one shape; 3
      // up and 5 down make a total of 8.
      list.push_back(NodeHistoryEntry{clockTimeText(p.time), p.totalUp, p.totalDn, p.totalUp + p.totalDn});
    }
  }
  return {{"history", std::move(list)}, {"tag", tag.empty() ? std::string("all") : tag}};
}

void APIServer::handleTraffic(const httplib::Request&, httplib::Response& res) {
  jsonResponse(res, 200, nlohmann::ordered_json(app_.traffic().GetSummary()));
}

void APIServer::handleTrafficHistory(const httplib::Request& req, httplib::Response& res) {
  // An absent query key reads as empty text, so a request without a tag gets the sums.
  const int n = historySamplesWanted(req.get_param_value("n"));
  jsonResponse(res, 200, trafficHistoryAnswer(app_.traffic(), req.get_param_value("tag"), n));
}

void APIServer::handleConnectedDevices(const httplib::Request&, httplib::Response& res) {
  ConnectedDevices c = countConnectedDevices(app_.store().GetEnabledGroups());
  jsonResponse(res, 200, nlohmann::json{{"all", c.all}, {"count", c.count}});
}

void APIServer::handleLANDevices(const httplib::Request&, httplib::Response& res) {
  std::vector<DeviceGroupMember> devices = getOpenWrtLANDevices(*env_);
  const size_t total = devices.size();
  // Starts as an array, so that no devices gives an empty list here, where the history answer
  // gives null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (DeviceGroupMember& d : devices) list.push_back(std::move(d));
  jsonResponse(res, 200, nlohmann::ordered_json{{"devices", std::move(list)}, {"total", total}});
}

}  // namespace korb
