// The sharing settings the owner chose, kept in network-sharing.json beside
// the data file. The file names the device that wrote it: a router with
// another identity starts with sharing off rather than act for another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korb {

struct NetworkSharingSettings {
  std::string deviceId;
  bool enabled = false;
  bool allowLan = false;
  std::string lanNetworks;       // as typed, surrounding white space removed
  std::vector<int32_t> servers;  // in the order their channels were switched on
  bool operator==(const NetworkSharingSettings&) const = default;
};

inline constexpr std::string_view kSharingSettingsFile = "network-sharing.json";

// Two-space indented JSON, no newline at the end.
std::string encodeSharingSettings(const NetworkSharingSettings& s);
Result<NetworkSharingSettings> decodeSharingSettings(std::string_view text);

// Writes the file atomically with mode 0600, making its directory (0700)
// when missing.
Status saveSharingSettings(const std::string& path, const NetworkSharingSettings& s);

}  // namespace korb
