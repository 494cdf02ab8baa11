// What the rest of the service may use of the mihomo adapter besides the
// engine interface: the engine's live connection list. Other subsystems
// include this header only.
#pragma once

#include <string>
#include <vector>

#include "core/system/connection_rows.h"
#include "tproxy/tproxy_service.h"

namespace korb {

struct ClashProxyConfig;

// Where the capture asks: the configured controller address trimmed (the
// default when empty) and the trimmed secret.
struct ControllerAccess {
  std::string address;
  std::string secret;
  static ControllerAccess of(const ClashProxyConfig& clash);
};

// Adds the controller's connections to rows: only LAN sources when no
// source filter is given and a LAN network is known. False when the
// controller cannot be used; the reason is logged unless the address could
// not even form a request.
bool readMihomoConnections(const ControllerAccess& access, const std::vector<IPv4Net>& lanNets, CaptureRows& rows);

}  // namespace korb
