// What network sharing knows at any moment: this router's identity, the
// settings in force, the last manager-wide problem and each server's channel
// state, with the status report the page and subsystem 8 read. The owning
// manager guards it with its state lock; nothing here locks or waits.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "network_sharing/sharing_settings.h"

namespace korb {

struct SharingNodeState {
  bool enabled = false;
  std::string state;  // "off", "connecting", "online", "offline"; empty: nothing known yet
  std::string error;
  bool operator==(const SharingNodeState&) const = default;
};

struct NetworkSharingStatus {
  NetworkSharingSettings settings;
  std::string deviceName;
  std::string interface;
  std::string error;
  std::map<int32_t, SharingNodeState> nodes;  // listed servers only
};
nlohmann::ordered_json networkSharingStatusJSON(const NetworkSharingStatus& status);

// Where the identity and the settings come from.
struct SharingStartInputs {
  std::string routerName;     // the system's router name; the host name when empty
  std::string mac;            // the router's MAC address as the system reports it
  std::string machineIdPath;  // "/etc/machine-id" under the root
  std::string dataDir;        // the directory of data.json
};

class SharingState {
 public:
  // Reads the identity and network-sharing.json; never fails: a problem
  // leaves sharing off with its text in lastError.
  static SharingState load(const SharingStartInputs& in);

  const std::string& deviceId() const { return settings_.deviceId; }
  const std::string& deviceName() const { return deviceName_; }
  const std::string& path() const { return path_; }
  const NetworkSharingSettings& settings() const { return settings_; }
  NetworkSharingSettings& settings() { return settings_; }
  const std::string& lastError() const { return lastError_; }
  void setLastError(std::string text) { lastError_ = std::move(text); }
  void setInterface(std::string iface) { iface_ = std::move(iface); }
  std::map<int32_t, SharingNodeState>& nodes() { return nodes_; }
  void markClosed() { closed_ = true; }
  bool closed() const { return closed_; }

  // Listed servers report "off" while sharing is off and "connecting" until
  // something is known of them.
  NetworkSharingStatus status() const;

  // The server may route links through this router now: sharing is on, the
  // device is this router, the channel was last seen "online" and its
  // worker process still runs (the caller knows that).
  bool canUse(int32_t serverId, std::string_view deviceId, bool workerRunning) const;

  // Writes the settings to network-sharing.json.
  Status save() const;

 private:
  NetworkSharingSettings settings_;
  std::string deviceName_;
  std::string path_;
  std::string iface_;
  std::string lastError_;
  std::map<int32_t, SharingNodeState> nodes_;
  bool closed_ = false;
};

}  // namespace korb
