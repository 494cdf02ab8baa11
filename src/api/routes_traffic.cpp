// Read-only answers for the pages' traffic charts and device pickers: the
// traffic since the service started, its recent history, how many devices
// the enabled device groups cover, and the LAN devices the router sees.
#include <set>

#include "api/json_response.h"
#include "api/query_counts.h"
#include "api/routes.h"
#include "api/traffic_answers.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "tproxy/tproxy_service.h"

namespace korb {

// Counts different devices across the groups by putting one key per member into a set. A member in
// two groups under the same key counts once, and one with neither IP nor MAC is left out.
ConnectedDevices countConnectedDevices(const std::vector<DeviceGroup>& enabledGroups) {
  std::set<std::string> keys;
  for (const DeviceGroup& g : enabledGroups) {
    // One group that covers all devices settles the answer, whatever was counted before it. The
    // count is then -1, so callers must read the flag first.
    if (g.allDevices) return {-1, true};
    for (const DeviceGroupMember& m : g.members) {
      // The IP wins over the MAC. Members with IP A and MAC X, with IP A alone, and with MAC X
      // alone give the keys A and X, so the count is 2.
      if (!m.ip.empty()) {
        keys.insert(m.ip);
      } else if (!m.mac.empty()) {
        keys.insert(m.mac);
      }
    }
  }
  return {static_cast<int64_t>(keys.size()), false};
}

// With a tag this gives the history of one node, without one that of the whole traffic, both in
// the same entry form.
nlohmann::ordered_json trafficHistoryAnswer(const TrafficHistory& history, const std::string& tag, int n) {
  nlohmann::ordered_json list;  // null when empty, as the charts expect
  if (!tag.empty()) {
    // A tag with no history leaves the list null and is not an error.
    if (auto entries = history.GetNodeHistory(tag, n)) {
      for (const NodeHistoryEntry& e : *entries) list.push_back(e);
    }
  } else {
    for (const TrafficPoint& p : history.GetRecent(n)) {
      // The totals are put into the node entry form: 300 up and 700 down give a sum of 1000.
      list.push_back(NodeHistoryEntry{clockTimeText(p.time), p.totalUp, p.totalDn, p.totalUp + p.totalDn});
    }
  }
  return {{"history", std::move(list)}, {"tag", tag.empty() ? std::string("all") : tag}};
}

namespace {

void handleTraffic(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  jsonResponse(res, 200, nlohmann::ordered_json(d.app.traffic().GetSummary()));
}

void handleTrafficHistory(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  const int n = historySamplesWanted(req.param("n"));
  jsonResponse(res, 200, trafficHistoryAnswer(d.app.traffic(), req.param("tag"), n));
}

void handleConnectedDevices(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  ConnectedDevices c = countConnectedDevices(d.app.store().GetEnabledGroups());
  jsonResponse(res, 200, nlohmann::json{{"all", c.all}, {"count", c.count}});
}

void handleLANDevices(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  std::vector<DeviceGroupMember> devices = getOpenWrtLANDevices(*d.env);
  const size_t total = devices.size();
  // Starts as an array, so no devices gives [] here, unlike the history's null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Inside the loop d is a device and hides the handler's own d. Its contents are moved out, so
  // the vector must not be read afterwards.
  for (DeviceGroupMember& d : devices) list.push_back(std::move(d));
  jsonResponse(res, 200, nlohmann::ordered_json{{"devices", std::move(list)}, {"total", total}});
}

}  // namespace

void addTrafficRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/lan-devices", anyMethod(), withDeps(d, handleLANDevices));
  t.add("/api/traffic", anyMethod(), withDeps(d, handleTraffic));
  t.add("/api/traffic/history", anyMethod(), withDeps(d, handleTrafficHistory));
  t.add("/api/connected-devices", anyMethod(), withDeps(d, handleConnectedDevices));
}

}  // namespace korb
