// The router as the web API sees it: its interfaces, the LAN address shown
// in mobile-access links, its LAN networks, and the names and clients the
// LuCI rule trusts. The interfaces are asked afresh at every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/access_gate.h"
#include "api/lan_address.h"
#include "base/env.h"
#include "tproxy/tproxy_service.h"

namespace korb {

struct RouterViewOptions {
  // The router's interfaces (the system's when empty).
  InterfaceLister interfaces;
  // Its interfaces that hold a default route (the routing tables' when
  // empty).
  WANLister wanInterfaces;
  // The LAN domain the router's name may carry ("lan" when empty).
  std::string lanDomain;
  // The router's host name and the extra names config.json gives.
  std::string hostName;
  std::vector<std::string> extraNames;
};

class RouterView {
 public:
  RouterView(EnvPtr env, RouterViewOptions options);

  std::vector<SystemInterface> interfaces() const;
  // What decides whether a client is on the router's inner side: its
  // interfaces and those that hold a default route.
  struct InnerSide {
    std::vector<SystemInterface> interfaces;
    std::optional<std::vector<std::string>> wan;
  };
  InnerSide innerSide() const;
  std::string lanIP() const;
  std::vector<IPv4Net> lanNets() const;
  LuCITrust luciTrust() const;
  bool isRouterName(std::string_view name) const;

 private:
  EnvPtr env_;
  RouterViewOptions options_;
  // The router's own host names, normalised: hostname, hostname.LANDOMAIN,
  // hostname.local and the names config.json adds.
  std::vector<std::string> names_;
};

}  // namespace korb
