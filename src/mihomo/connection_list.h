// mihomo's own connection list as capture rows: the controller knows the
// proxy chain of every connection, so no guessing from device groups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/system/connection_rows.h"
#include "tproxy/tproxy_service.h"

namespace korb {

struct ClashProxyConfig;

inline constexpr const char* kCaptureControllerDefault = "127.0.0.1:10090";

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

// The rows of a controller answer (GET /connections); an error when the body
// is not such a document, and rows then holds a part of it at most.
Status mihomoConnectionRows(std::string_view body, const std::vector<IPv4Net>& lanNets, CaptureRows& rows);

}  // namespace korb
